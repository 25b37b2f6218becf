// Going on after a run that was killed, the journal of what this run writes, and making the
// bytes written durable.
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "io/file_tail.h"
#include "io/output_files.h"

namespace vorpalog {
namespace {

// The journal is rewritten, with one record per file, once it has grown past this or past four
// times what the last rewrite left, whichever is more: so it stays within
// max(kJournalBytes, 4 * files * a base record) and a batch of records.
constexpr std::uint64_t kJournalBytes = 256 * 1024;

std::uint64_t compact_at(std::size_t compacted) {
  return std::max<std::uint64_t>(kJournalBytes, 4 * static_cast<std::uint64_t>(compacted));
}

}  // namespace

Result<std::vector<std::string>> OutputFiles::resume_journal(std::string_view records,
                                                             std::uint64_t seed,
                                                             JournalSink& sink) {
  assert(files_.size() == 0 && "before any file opens");
  JournalFindings findings = read_journal(records, seed, calls_);
  // A doubt is told once, now: this run's own records go on from what was found.
  for (auto& [name, dest] : findings.tally.dests)
    dest.gap = false;
  killed_wrote_ = findings.tally.dests;
  unopened_ = findings.tally.unopened;
  sink_ = &sink;
  seed_ = seed;
  startup_records_ = findings.tally.compact(seed);
  if (findings.any) {
    if (const Errno error = sink.rewrite(startup_records_); error != 0) return {{}, error};
  }
  appended_ = startup_records_.size();
  compact_at_ = compact_at(startup_records_.size());
  return {std::move(findings.doubtful)};
}

// Whether the `size` bytes routed to `log` now were written by a killed run already. A put that
// begins inside those bytes and ends past them means that this run did not route as that one
// did: from there on everything is written, and the lines may be twice.
bool OutputFiles::skipped(int log, std::size_t size) {
  OutputFile& file = files_[log];
  const std::uint64_t at = file.routed;
  if (at >= file.skip_end) return false;
  if (at + size <= file.skip_end) {
    file.routed += size;
    if (file.routed == file.skip_end) --skipping_;
    return true;
  }
  --skipping_;
  file.skip_end = file.sent = file.written = at;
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
      unopened_.emplace(name, main.routed - main.origin);
      append_record(
          journal_record('u', name + " " + std::to_string(main.routed - main.origin), seed_));
    }
    return;
  }
  if (unopened == unopened_.end() || main.routed >= main.skip_end) return;
  unopened_.erase(unopened);
  const auto stop_skipping = [this](int log) {
    OutputFile& file = files_[log];
    if (file.routed >= file.skip_end) return;
    --skipping_;
    file.skip_end = file.sent = file.written = file.routed;
    report(log, 0, FileFailure::Kind::unchecked);
  };
  stop_skipping(main_);
  for (std::size_t log = 0; log < files_.size(); ++log) {
    if (files_[static_cast<int>(log)].name() == name) stop_skipping(static_cast<int>(log));
  }
  // The other files' lines are routed as before: only a claimed line that goes to the main log
  // is never read for a registration.
}

// The bytes routed to `dest` that do not go in this write-out of `writing`: those still in its
// own chain while another file's lines are written, and the unfinished line when it stays.
std::uint64_t OutputFiles::pending_line_bytes(int dest, int writing, bool line_goes) const {
  if (line_routed_ != dest || line_.log() < 0) return 0;
  if (line_goes && line_.log() == writing) return 0;
  return line_.bytes();
}

// Which bytes of the run's output the write-out of `log` carries: its own, and those of the
// failed files whose lines came to it. Made on the routing thread; the record is made under the
// lock, on the thread that writes.
void OutputFiles::prepare_record(WriteOutJob& job, int log, bool line_goes) {
  job_ranges_.clear();
  job_to_.clear();
  if (sink_ == nullptr || !job.regular) return;
  const auto add = [&](int dest) {
    OutputFile& from = files_[dest];
    std::uint64_t to = from.routed - pending_line_bytes(dest, log, line_goes);
    if (dest != log) to -= std::min(to, from.chain.bytes());
    if (to <= from.sent) return;
    job_ranges_ += ' ';
    job_ranges_ += from.name();
    job_ranges_ +=
        ' ' + std::to_string(from.sent - from.origin) + ' ' + std::to_string(to - from.origin);
    job_to_.emplace_back(dest, to);
  };
  add(log);
  for (const int dest : files_[log].foreign)
    add(dest);
  const OutputFile& file = files_[log];
  job.journal = this;
  job.identity = file.descriptor.identity;
  job.name = &file.name();
  job.ranges = &job_ranges_;
}

// The record of a write-out at `offset`, added to `records`; its number.
std::uint64_t OutputFiles::make_record(const WriteOutJob& job, std::uint64_t offset,
                                       bool break_first, std::string& records) {
  std::uint64_t length = 0;
  for (int i = break_first ? 0 : 1; i < job.count; ++i)
    length += job.iov[i].iov_len;
  if (job.line != nullptr) length += job.line->bytes();
  SampledHash hash(length);
  for (int i = break_first ? 0 : 1; i < job.count; ++i)
    hash.add({static_cast<const char*>(job.iov[i].iov_base), job.iov[i].iov_len});
  // A hash that cannot be had matches nothing: the next run writes the bytes again.
  if (job.line != nullptr && !job.line->hash_into(hash)) hash.add("unread");
  const std::uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string body = std::to_string(seq) + ' ' +
                           std::to_string(static_cast<std::uint64_t>(job.identity.device)) + ' ' +
                           std::to_string(static_cast<std::uint64_t>(job.identity.inode)) + ' ' +
                           std::to_string(offset) + ' ' + std::to_string(length) + ' ' +
                           journal_hex(hash.value()) + ' ' + *job.name + *job.ranges;
  records += journal_record('w', body, seed_);
  return seq;
}

// On either thread, under the file's lock: one record, in one write, with the taking back of
// one made ahead that does not hold.
std::uint64_t OutputFiles::before_write(const WriteOutJob& job, std::uint64_t offset,
                                        bool break_first) {
  std::string records;
  for (const std::uint64_t stale : {job.prerecorded, job.cancels}) {
    if (stale != 0) records += journal_record('x', std::to_string(stale), seed_);
  }
  const std::uint64_t seq = make_record(job, offset, break_first, records);
  append_record(records);
  return seq;
}

// A write-out a file at a time would cost a system call each for its record: those of a group,
// which the run writes one after the other, go in one write before the first, each with the
// offset where this run left its file. A `G` record begins them: until the next, the next run
// checks every record as one whose bytes may not all have come.
void OutputFiles::prerecord_batch() {
  if (sink_ == nullptr) return;
  std::string records;
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    WriteOutJob& job = batch_.job(i);
    if (job.journal == nullptr) continue;
    job.prerecorded = make_record(job, job.end, false, records);
  }
  if (!records.empty()) append_record(journal_record('G', "0", seed_) + records);
}

void OutputFiles::prerecord_group(const std::vector<int>& logs) {
  if (sink_ == nullptr) return;
  maybe_compact();
  std::string records;
  for (const int log : logs) {
    OutputFile& file = files_[log];
    if (file.chain.empty() || file.failed() || line_.log() == log || file.stream_inside_line ||
        file.end() == OutputFile::kUnknownEnd || !files_.regular(log)) {
      continue;
    }
    WriteOutJob job;
    job.regular = true;
    job.end = file.end();
    job.iov = iov_.data();
    job.count = 1 + file.chain.iovecs(iov_.data() + 1);
    prepare_record(job, log, false);
    if (job.journal == nullptr) continue;
    file.prerecorded = make_record(job, job.end, false, records);
    file.prerecorded_at = job.end;
    file.prerecorded_length = file.chain.bytes();
    file.prerecorded_ranges = job_ranges_;
  }
  job_to_.clear();
  if (records.empty()) return;
  append_record(journal_record('G', "0", seed_) + records);
  group_open_ = true;
}

// The write-out of `log` takes the record made for it ahead, when it says what this one does.
void OutputFiles::use_prerecord(WriteOutJob& job, int log) {
  OutputFile& file = files_[log];
  if (file.prerecorded == 0) return;
  std::uint64_t length = 0;
  for (int i = 1; i < job.count; ++i)
    length += job.iov[i].iov_len;
  if (job.line != nullptr) length += job.line->bytes();
  const bool holds = job.journal != nullptr && job.end == file.prerecorded_at &&
                     length == file.prerecorded_length && job_ranges_ == file.prerecorded_ranges;
  if (holds) {
    job.prerecorded = file.prerecorded;
  } else if (job.journal != nullptr) {
    job.cancels = file.prerecorded;
  } else {
    record_failed(file.prerecorded);
  }
  file.prerecorded = 0;
}

// Records made ahead for write-outs that did not come.
void OutputFiles::cancel_prerecords(const std::vector<int>& logs) {
  std::string records;
  for (const int log : logs) {
    OutputFile& file = files_[log];
    if (file.prerecorded == 0) continue;
    records += journal_record('x', std::to_string(file.prerecorded), seed_);
    file.prerecorded = 0;
  }
  if (!records.empty()) append_record(records);
  group_open_ = false;
}

void OutputFiles::append_record(const std::string& record) {
  if (const Errno error = sink_->append(record); error != 0) {
    Errno none = 0;
    journal_error_.compare_exchange_strong(none, error);
  }
  appended_.fetch_add(record.size(), std::memory_order_relaxed);
}

void OutputFiles::recorded(const std::vector<std::pair<int, std::uint64_t>>& ranges) {
  for (const auto& [dest, to] : ranges) {
    OutputFile& file = files_[dest];
    file.sent = to;
    if (!file.gap) file.written = to;
  }
  maybe_compact();
}

// Not while records made ahead wait for their write-outs: a rewrite would drop them.
void OutputFiles::maybe_compact() {
  if (sink_ != nullptr && !batch_.busy() && !group_open_ &&
      appended_.load(std::memory_order_relaxed) > compact_at_)
    compact_journal();
}

void OutputFiles::record_failed(std::uint64_t record) {
  if (sink_ != nullptr && record != 0)
    append_record(journal_record('x', std::to_string(record), seed_));
}

// Bytes of `log` were lost, or are in a file only in part: a run after a kill cannot skip past
// them, and says so.
void OutputFiles::note_gap(int log) {
  if (sink_ == nullptr) return;
  files_[log].gap = true;
  append_record(journal_record('g', files_[log].name(), seed_));
}

// The records say no more, once rewritten, than what each file's own bytes came to. What they
// claim is synced first: the rewrite is, and must not claim bytes that a crash could still take.
void OutputFiles::compact_journal() {
  JournalTally tally;
  tally.unopened = unopened_;
  for (const auto& [name, dest] : killed_wrote_)
    tally.dests[name] = dest;
  for (const OutputFile& file : files_) {
    if (file.written > file.origin || file.gap)
      tally.dests[file.name()] = {file.written - std::min(file.written, file.origin), file.gap};
  }
  const std::string records = tally.compact(seed_);
  Errno error = sync();
  if (error == 0) error = sink_->rewrite(records);
  if (error != 0) {
    Errno none = 0;
    journal_error_.compare_exchange_strong(none, error);
    compact_at_ *= 2;  // not tried again at every write-out
    return;
  }
  appended_ = records.size();
  compact_at_ = compact_at(records.size());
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
    const std::uint64_t origin = file.routed - pending_line_bytes(static_cast<int>(log), -1, false);
    if (file.written > origin) tally.dests[file.name()] = {file.written - origin, false};
  }
  return tally.compact(seed);
}

// How far the main log's output moves on at a save now.
std::uint64_t OutputFiles::main_move() const {
  if (main_ < 0) return 0;
  const OutputFile& main = files_[main_];
  return main.routed - pending_line_bytes(main_, -1, false) - main.origin;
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
    file.origin = file.routed - pending_line_bytes(static_cast<int>(log), -1, false);
    file.gap = false;
    file.written = std::max(file.written, file.sent);
  }
  startup_records_ = std::move(records);
  appended_ = startup_records_.size();
  compact_at_ = compact_at(startup_records_.size());
}

void OutputFiles::take_back() {
  finish_writing();
  for (std::size_t at = 0; at < files_.size(); ++at) {
    const int log = static_cast<int>(at);
    OutputFile& file = files_[log];
    if (!file.first_start) continue;
    const std::uint64_t start = *file.first_start;
    file.first_start.reset();
    const Result<int> fd = descriptor(log);
    if (!fd.ok()) {
      report(log, fd.error, FileFailure::Kind::kept);
      continue;
    }
    if (const Errno error = lock_file(fd.value, grace_); error != 0) {
      report(log, error, FileFailure::Kind::kept);
      continue;
    }
    const bool ours = file.end() != OutputFile::kUnknownEnd && regular_size(fd.value) == file.end();
    const Errno error = !ours                                                       ? 0
                        : calls_.truncate(fd.value, static_cast<off_t>(start)) == 0 ? -1
                                                                                    : errno;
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

}  // namespace vorpalog
