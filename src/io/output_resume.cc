// Going on after a run that was killed, and making the bytes written durable.
#include <unistd.h>

#include <algorithm>
#include <cassert>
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

// A few files each on their own; for many, one call for the file system is far cheaper.
Errno OutputFiles::sync() {
  constexpr std::size_t kSyncedOneByOne = 64;
  finish_writing();
  std::vector<int> unsynced;
  for (std::size_t log = 0; log < files_.size(); ++log) {
    if (files_[static_cast<int>(log)].unsynced) unsynced.push_back(static_cast<int>(log));
  }
  Errno error = 0;
  const bool whole_system = unsynced.size() > kSyncedOneByOne;
  for (const int log : unsynced) {
    const Result<int> fd = descriptor(log);
    if (!fd.ok()) {
      error = error != 0 ? error : fd.error;
      continue;
    }
    if (whole_system ? ::syncfs(fd.value) != 0 : ::fsync(fd.value) != 0 && errno != EINVAL) {
      error = error != 0 ? error : errno;
    }
    files_[log].unsynced = false;
    if (whole_system) break;
  }
  if (whole_system) {
    for (const int log : unsynced)
      files_[log].unsynced = false;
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

void OutputFiles::starting(std::uint64_t size) {
  if (const Errno error = note_start_(files_[starting_].name(), size); error != 0) {
    report(starting_, error, FileFailure::Kind::unnoted);
  }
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
