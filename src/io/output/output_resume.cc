// Going on after a run that was killed: what its records come to, left out as it comes again;
// a new state's records; this run's bytes taken back; making the bytes written durable.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>

#include "io/output/file_tail.h"
#include "io/output/output_files.h"

namespace vorpalog {
Result<std::vector<std::string>> OutputFiles::resume_journal(const KilledRecords& killed,
                                                             std::uint64_t seed,
                                                             JournalSink& sink) {
  assert(files_.size() == 0 && "before any file opens");
  JournalFindings findings = read_journal(killed.text, killed.seed, calls_, killed.format);
  // A doubt is told once, now: this run's own records go on from what was found.
  for (auto& [name, dest] : findings.tally.dests)
    dest.gap = false;
  killed_wrote_ = findings.tally.dests;
  unopened_ = findings.tally.unopened;
  sink_ = &sink;
  seed_ = seed;
  startup_records_ = findings.tally.compact(seed);
  // Anything past what was read whole (a record torn by a crash) is written over too: records
  // appended after it would go unread.
  if (findings.any || killed.text != startup_records_ || killed.seed != seed ||
      killed.format != JournalFormat::hex) {
    if (const Errno error = sink.rewrite(startup_records_); error != 0) return {{}, error};
  }
  appended_ = startup_records_.size();
  compact_at_ = journal_compact_at(startup_records_.size());
  return {std::move(findings.doubtful)};
}

// Whether the `size` bytes routed to `log` now were written by a killed run already. A put that
// begins inside those bytes and ends past them means that this run did not route as that one
// did: from there on everything is written, and the lines may be twice.
bool OutputFiles::skipped(int log, std::size_t size) {
  OutputFile& file = files_[log];
  if (!file.skipping()) return false;
  if (file.skip(size)) {
    if (!file.skipping()) --skipping_;
    return true;
  }
  --skipping_;
  file.stop_skipping();
  report(log, 0, FileFailure::Kind::unchecked);
  return false;
}

// A task log that could not be opened has its lines routed to the main log, a run where it opens
// to itself: the two runs' outputs part there. A run after a kill that opens a log that the
// killed run could not, while it still leaves out what that run wrote to the main log, can skip
// no further: what comes may be other lines than the killed run's.
void OutputFiles::opened(const std::string& name, bool ok) {
  OutputFile& main = files_[main_];
  const auto unopened = unopened_.find(name);
  if (!ok) {
    if (unopened == unopened_.end()) {
      unopened_.emplace(name, main.routed() - main.origin());
      append_record(
          journal_record('u', name + " " + std::to_string(main.routed() - main.origin()), seed_));
    }
    return;
  }
  if (unopened == unopened_.end() || !main.skipping()) return;
  unopened_.erase(unopened);
  const auto stop_skipping = [this](int log) {
    OutputFile& file = files_[log];
    if (!file.skipping()) return;
    --skipping_;
    file.stop_skipping();
    report(log, 0, FileFailure::Kind::unchecked);
  };
  stop_skipping(main_);
  for (std::size_t log = 0; log < files_.size(); ++log) {
    if (files_[static_cast<int>(log)].name() == name) stop_skipping(static_cast<int>(log));
  }
  // The other files' lines are routed as before: only a claimed line that goes to the main log
  // is never read for a registration.
}

std::string OutputFiles::records_for_new_state(std::uint64_t seed) const {
  JournalTally tally;
  const std::uint64_t moved = main_move();
  for (const auto& [name, main_at] : unopened_) {
    if (main_at >= moved) tally.unopened.emplace(name, main_at - moved);
  }
  for (const auto& [name, dest] : killed_wrote_) {
    if (dest.written > 0) tally.dests[name] = {dest.written, false};
  }
  for (std::size_t log = 0; log < files_.size(); ++log) {
    const OutputFile& file = files_[static_cast<int>(log)];
    const std::uint64_t origin =
        file.routed() - pending_line_bytes(static_cast<int>(log), -1, false);
    if (file.written() > origin) tally.dests[file.name()] = {file.written() - origin, false};
  }
  return tally.compact(seed);
}

// How far the main log's output moves on at a save now.
std::uint64_t OutputFiles::main_move() const {
  if (main_ < 0) return 0;
  const OutputFile& main = files_[main_];
  return main.routed() - pending_line_bytes(main_, -1, false) - main.origin();
}

void OutputFiles::state_saved(std::uint64_t seed, std::string records) {
  assert(!batch_.busy() && "no write-out makes a record meanwhile");
  seed_ = seed;
  const std::uint64_t moved = main_move();
  for (auto unopened = unopened_.begin(); unopened != unopened_.end();) {
    if (unopened->second < moved) {
      unopened = unopened_.erase(unopened);
    } else {
      unopened->second -= moved;
      ++unopened;
    }
  }
  for (std::size_t log = 0; log < files_.size(); ++log) {
    OutputFile& file = files_[static_cast<int>(log)];
    file.state_saved(file.routed() - pending_line_bytes(static_cast<int>(log), -1, false));
  }
  startup_records_ = std::move(records);
  appended_ = startup_records_.size();
  compact_at_ = journal_compact_at(startup_records_.size());
}

void OutputFiles::take_back() {
  finish_writing();
  for (std::size_t at = 0; at < files_.size(); ++at) {
    const int log = static_cast<int>(at);
    OutputFile& file = files_[log];
    const std::optional<std::uint64_t> first_start = file.take_first_start();
    if (!first_start) continue;
    const std::uint64_t start = *first_start;
    const Result<int> fd = held_descriptor(log);
    if (!fd.ok()) {
      report(log, fd.error, FileFailure::Kind::kept);
      continue;
    }
    if (const Errno error = lock_file(fd.value, grace_); error != 0) {
      report(log, error, FileFailure::Kind::kept);
      continue;
    }
    // Only the file this run began to write in holds all its bytes there: one its name led to
    // later (the first renamed away by a rotation) holds other bytes at those offsets.
    const bool ours = file.end() != OutputFile::kUnknownEnd &&
                      regular_size(fd.value) == file.end() &&
                      file.descriptor.now == file.first_written_in();
    const Errno error = !ours ? 0 : calls_.truncate(fd.value, start) == 0 ? -1 : errno;
    unlock_file(fd.value);
    file.written_to(OutputFile::kUnknownEnd);
    if (error != -1) report(log, error, FileFailure::Kind::kept);
  }
  if (sink_ != nullptr) {
    if (const Errno error = sink_->rewrite(startup_records_); error != 0) {
      Errno none = 0;
      journal_error_.compare_exchange_strong(none, error);
    }
  }
}

// A few files each on their own; for many, one call per file system is far cheaper. The files
// need not share one: a task log may be a link to another mount, and its lines must be on disk
// before the state that counts them as written replaces the old one.
Errno OutputFiles::sync() {
  constexpr std::size_t kSyncedOneByOne = 64;
  finish_writing();
  std::vector<int> unsynced;
  for (std::size_t log = 0; log < files_.size(); ++log) {
    if (files_[static_cast<int>(log)].unsynced()) unsynced.push_back(static_cast<int>(log));
  }
  Errno error = 0;
  const bool by_file_system = unsynced.size() > kSyncedOneByOne;
  std::vector<dev_t> synced;  // the file systems synced whole
  for (const int log : unsynced) {
    OutputFile& file = files_[log];
    // The device of the descriptor it has, as its open found it, else of its first open: one
    // closed to make room is opened again only when its file system has not been synced yet.
    // No look at each file: a rewrite of the journal syncs them all, thousands at a time.
    const OutputFile::Descriptor& held = file.descriptor;
    const FileIdentity& known = held.fd.get() >= 0 ? held.now : held.identity;
    const std::optional<dev_t> device =
        known == FileIdentity{} ? std::nullopt : std::optional(known.device);
    if (by_file_system && device && std::ranges::find(synced, *device) != synced.end()) {
      file.synced();
      continue;
    }
    const Result<int> fd = held_descriptor(log);
    if (!fd.ok()) {
      if (error == 0) error = fd.error;
      continue;
    }
    if (calls_.sync(fd.value, by_file_system) != 0 && (by_file_system || errno != EINVAL)) {
      if (error == 0) error = errno;
      continue;  // not on disk: tried again at the next sync
    }
    file.synced();
    if (by_file_system && file.descriptor.now != FileIdentity{})
      synced.push_back(file.descriptor.now.device);
  }
  return error;
}

}  // namespace vorpalog
