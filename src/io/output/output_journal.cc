// The journal of this run's write-outs: which bytes of each file's output a write-out carries,
// its record before its bytes go, the records of a group made ahead, and the rewrite that keeps
// the journal small.
#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "io/output/output_files.h"

namespace vorpalog {
namespace {

// The journal is rewritten, with one record per file, once it has grown past this or past eight
// times what the last rewrite left, whichever is more: so it stays within
// max(kJournalBytes, 8 * files * a base record) and a group of records. A rewrite syncs every
// file the run wrote and replaces the state: a 200 MiB log over ten thousand files had it twelve
// times at four times, six at eight.
constexpr std::uint64_t kJournalBytes = 256 * 1024;

}  // namespace

std::uint64_t journal_compact_at(std::size_t compacted) {
  return std::max<std::uint64_t>(kJournalBytes, 8 * static_cast<std::uint64_t>(compacted));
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
// lock, on the thread that writes. Their words only when `words`: a write-out whose record was
// made ahead needs them only when that one does not hold.
void OutputFiles::prepare_record(WriteOutJob& job, int log, bool line_goes, bool words) {
  job_ranges_.clear();
  job_spans_.clear();
  job_to_.clear();
  job_log_ = log;
  if (sink_ == nullptr || !job.regular) return;
  const auto add = [&](int dest) {
    OutputFile& from = files_[dest];
    std::uint64_t to = from.routed() - pending_line_bytes(dest, log, line_goes);
    if (dest != log) to -= std::min(to, from.chain.bytes());
    if (to <= from.sent()) return;
    job_spans_.push_back({dest, from.sent() - from.origin(), to - from.origin()});
    job_to_.emplace_back(dest, to);
  };
  add(log);
  for (const int dest : files_[log].foreign())
    add(dest);
  const OutputFile& file = files_[log];
  job.journal = this;
  job.identity = file.descriptor.now;
  job.name = &file.name();
  job.ranges = &job_ranges_;
  if (words) range_words();
}

// The words of the ranges prepared last, for the write-out's own file by "=".
void OutputFiles::range_words() {
  job_ranges_.clear();
  for (const RecordRange& range : job_spans_) {
    append_range(
        job_ranges_,
        range.dest == job_log_ ? kRecordsOwnFile : std::string_view(files_[range.dest].name()),
        range.from, range.to);
  }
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
  RecordText(records, 'w', seed_)
      .number(seq)
      .number(static_cast<std::uint64_t>(job.identity.device))
      .number(static_cast<std::uint64_t>(job.identity.inode))
      .number(offset)
      .number(length)
      .hex(hash.value())
      .word(*job.name)
      .words(*job.ranges)
      .end();
  return seq;
}

// On either thread, under the file's lock: one record, in one write, with the taking back of
// one made ahead that does not hold.
std::uint64_t OutputFiles::before_write(const WriteOutJob& job, std::uint64_t offset,
                                        bool break_first) {
  std::string records;
  for (const std::uint64_t stale : {job.prerecorded, job.cancels}) {
    if (stale != 0) RecordText(records, 'x', seed_).number(stale).end();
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
  std::string& records = group_records_;
  records.clear();
  RecordText(records, 'G', seed_).number(0).end();
  const std::size_t head = records.size();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    WriteOutJob& job = batch_.job(i);
    if (job.journal == nullptr) continue;
    job.prerecorded = make_record(job, job.end, false, records);
    job.prerecorded_at = job.end;
  }
  if (records.size() > head) append_record(records);
}

void OutputFiles::prerecord_group(std::span<const int> logs) {
  if (sink_ == nullptr) return;
  maybe_compact();
  std::string& records = group_records_;
  records.clear();
  RecordText(records, 'G', seed_).number(0).end();
  const std::size_t head = records.size();
  for (const int log : logs) {
    OutputFile& file = files_[log];
    // (A file listed twice is written once.)
    if (file.prerecorded() != 0 || file.chain.empty() || file.failed() || line_.log() == log ||
        file.stream_inside_line() || file.record_at() == OutputFile::kUnknownEnd ||
        !files_.regular(log)) {
      continue;
    }
    WriteOutJob job;
    job.regular = true;
    job.end = file.end();
    job.iov = iov_.data();
    job.count = 1 + file.chain.iovecs(iov_.data() + 1);
    prepare_record(job, log, false);
    if (job.journal == nullptr) continue;
    const std::uint64_t seq = make_record(job, file.record_at(), false, records);
    file.prerecord(seq, job.identity, file.record_at(), file.chain.bytes(), job_spans_,
                   job_ranges_);
  }
  job_to_.clear();
  if (records.size() == head) return;
  append_record(records);
  group_open_ = true;
}

// The write-out of `log` takes the record made for it ahead, when it says what this one does.
void OutputFiles::use_prerecord(WriteOutJob& job, int log) {
  OutputFile& file = files_[log];
  if (file.prerecorded() == 0) return;
  std::uint64_t length = 0;
  for (int i = 1; i < job.count; ++i)
    length += job.iov[i].iov_len;
  if (job.line != nullptr) length += job.line->bytes();
  const bool holds = job.journal != nullptr &&
                     file.prerecord_holds(job.identity, file.record_at(), length, job_spans_);
  const std::uint64_t made = file.take_prerecord();
  if (holds) {
    job.prerecorded = made;
    job.prerecorded_at = file.record_at();
    job.ranges = &file.prerecord_words();  // the same words
  } else if (job.journal != nullptr) {
    job.cancels = made;
    range_words();
  } else {
    record_failed(made);
  }
}

// Records made ahead for write-outs that did not come.
void OutputFiles::cancel_prerecords(std::span<const int> logs) {
  std::string& records = group_records_;
  records.clear();
  for (const int log : logs) {
    OutputFile& file = files_[log];
    if (file.prerecorded() == 0) continue;
    RecordText(records, 'x', seed_).number(file.take_prerecord()).end();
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
    files_[dest].recorded(to);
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
  if (sink_ == nullptr || record == 0) return;
  std::string text;
  RecordText(text, 'x', seed_).number(record).end();
  append_record(text);
}

// Bytes of `log` were lost, or are in a file only in part: a run after a kill cannot skip past
// them, and says so.
void OutputFiles::note_gap(int log) {
  if (sink_ == nullptr) return;
  files_[log].note_gap();
  append_record(journal_record('g', files_[log].name(), seed_));
}

// The records say no more, once rewritten, than what each file's own bytes came to. What they
// claim is synced first: the rewrite is, and must not claim bytes that a crash could still take.
void OutputFiles::compact_journal() {
  // Straight into the text, with no tally of thousands of names on the way: a name is either a
  // killed run's that no file has taken yet, or a file's.
  std::string records;
  for (const auto& [name, dest] : killed_wrote_)
    append_base_record(records, name, dest, seed_);
  for (const OutputFile& file : files_) {
    if (file.written() > file.origin() || file.gap()) {
      append_base_record(records, file.name(),
                         {file.written() - std::min(file.written(), file.origin()), file.gap()},
                         seed_);
    }
  }
  for (const auto& [name, main_at] : unopened_)
    RecordText(records, 'u', seed_).word(name).number(main_at).end();
  Errno error = sync();
  if (error == 0) error = sink_->rewrite(records);
  if (error != 0) {
    Errno none = 0;
    journal_error_.compare_exchange_strong(none, error);
    compact_at_ *= 2;  // not tried again at every write-out
    return;
  }
  appended_ = records.size();
  compact_at_ = journal_compact_at(records.size());
}

}  // namespace vorpalog
