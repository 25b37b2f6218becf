// Going on after a run that was killed, and making the bytes written durable.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>

#include "io/output_files.h"

namespace vorpalog {

Result<int> OutputFiles::open_main_log_after(std::map<std::string, std::uint64_t> written_from) {
  assert(files_.size() == 0 && "before any file opens");
  written_from_ = std::move(written_from);
  return open_main_log();
}

void OutputFiles::note_starts(std::function<Errno(const std::string&, std::uint64_t)> note) {
  note_start_ = std::move(note);
}

// A few files each on their own; for many, one call per file system is far cheaper. The files
// need not share one: a task log may be a link to another mount, and its lines must be on disk
// before the state that counts them as written replaces the old one.
Errno OutputFiles::sync() {
  constexpr std::size_t kSyncedOneByOne = 64;
  finish_writing();
  std::vector<int> unsynced;
  for (std::size_t log = 0; log < files_.size(); ++log) {
    if (files_[static_cast<int>(log)].unsynced) unsynced.push_back(static_cast<int>(log));
  }
  Errno error = 0;
  const bool by_file_system = unsynced.size() > kSyncedOneByOne;
  std::vector<dev_t> synced;  // the file systems synced whole
  for (const int log : unsynced) {
    OutputFile& file = files_[log];
    // The device of the descriptor it has, else of its first open: one closed to make room is
    // opened again only when its file system has not been synced yet.
    struct stat st {};
    std::optional<dev_t> device;
    if (const int open = files_.current(log); open >= 0 && ::fstat(open, &st) == 0) {
      device = st.st_dev;
    } else if (file.descriptor.identity != FileIdentity{}) {
      device = file.descriptor.identity.device;
    }
    if (by_file_system && device && std::ranges::find(synced, *device) != synced.end()) {
      file.unsynced = false;
      continue;
    }
    const Result<int> fd = descriptor(log);
    if (!fd.ok()) {
      error = error != 0 ? error : fd.error;
      continue;
    }
    if (calls_.sync(fd.value, by_file_system) != 0 && (by_file_system || errno != EINVAL)) {
      error = error != 0 ? error : errno;
    }
    file.unsynced = false;
    if (by_file_system && ::fstat(fd.value, &st) == 0) synced.push_back(st.st_dev);
  }
  return error;
}

std::vector<std::pair<std::string, std::uint64_t>> OutputFiles::written_from_still_needed() const {
  std::vector<std::pair<std::string, std::uint64_t>> records(written_from_.begin(),
                                                             written_from_.end());
  for (std::size_t log = 0; log < files_.size(); ++log) {
    const OutputFile& file = files_[static_cast<int>(log)];
    if (file.written_before) records.emplace_back(file.name(), file.written_before->position());
  }
  return records;
}

void OutputFiles::state_saved() {
  assert(!batch_.busy() && "no write-out notes a start meanwhile");
  for (std::size_t log = 0; log < files_.size(); ++log) {
    OutputFile& file = files_[static_cast<int>(log)];
    file.start_noted = file.written_before.has_value();
  }
}

Errno OutputFiles::starting(std::uint64_t size) {
  const Errno error = note_start_(files_[starting_].name(), size);
  if (error != 0) report(starting_, error, FileFailure::Kind::unnoted);
  return error;
}

// Leaves out of the write-out the lines that the file holds already from a killed run: the
// chain's first ones, and the long line when all of them were found and it was too. Returns
// whether anything is left to write.
bool OutputFiles::leave_out_written(int log, int fd, bool& line_goes) {
  OutputFile& file = files_[log];
  const int entries = file.chain.iovecs(iov_.data());
  const LineKey last = line_goes && !line_.unended() ? line_.key() : LineKey{};
  const std::uint64_t found =
      file.written_before->found(fd, iov_.data(), entries, last,
                                 [this](std::uint64_t bytes) { return line_.start_hash(bytes); });
  if (file.written_before->done()) {
    if (const Errno error = file.written_before->error(); error != 0) {
      report(log, error, FileFailure::Kind::unchecked);
    }
    if (const auto& piece = file.written_before->own_piece()) cut_ = *piece;
    file.written_before.reset();
    --comparing_;
  }
  const std::uint64_t in_chain = std::min(found, file.chain.bytes());
  const std::uint64_t breaks = breaks_in_first(log, in_chain);
  file.note_received(breaks);
  file.lines -= std::min(file.lines, breaks);
  file.chain.drop_first(in_chain, pool_);
  if (found > in_chain) {  // the long line was there too
    file.note_received(1);
    line_.clear();
    line_goes = false;
  }
  return !file.chain.empty() || line_goes;
}

}  // namespace vorpalog
