// One file's write-out.
#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "io/output/file_write_out.h"
#include "io/output/output_files.h"

namespace vorpalog {

// The whole chain goes in one write-out, so the kernel only ever gets whole lines: those of the
// chain, and after them the file's long line once its end has come.
void OutputFiles::write_out(int log) {
  assert(!batch_.busy() && "no descriptor is written while a batch is out");
  assert(!writing_out_ && "no write-out starts from within another");
  OutputFile& file = files_[log];
  bool line_goes = line_.log() == log && line_.goes_out();
  if (file.chain.empty() && !line_goes) return;
  if (cut_off()) {  // as a run killed at its lost line, which wrote nothing after it
    lose_waiting(log);
    return;
  }
  if (file.failed() && log != main_) {  // its close failed while these bytes waited
    hand_over(log);
    return;
  }
  if (names_look_due()) note_moved_names();
  const Result<int> fd = descriptor(log);
  if (!fd.ok() && short_of_descriptors(fd.error)) {
    report(log, fd.error, FileFailure::Kind::write);
    lose_waiting(log);
    return;
  }
  if (!fd.ok()) {
    write_out_failed(log, WriteOutcome{fd.error});
    return;
  }
  // Entry 0 is the room for a line break; the chain's chunks come after it.
  const int chain_entries = file.chain.iovecs(iov_.data() + 1);
  WriteOutJob job;
  job.fd = fd.value;
  job.regular = files_.regular(log);
  job.end = file.end();
  job.iov = iov_.data();
  job.count = 1 + chain_entries;
  job.break_first = file.stream_inside_line();
  if (line_goes) {
    if (line_.all_held()) {
      iov_[static_cast<std::size_t>(job.count++)] = line_.held();
    } else {
      job.line = &line_;
    }
    job.ends_line = !line_.unended();
  }
  prepare_record(job, log, line_goes, file.prerecorded() == 0);
  use_prerecord(job, log);
  file.begin_write_out();
  writing_out_ = true;
  const WriteOutcome outcome = write_out_file(job, &grace_, calls_);
  writing_out_ = false;
  file.end_write_out();
  // Taken out, as a write-out on the way (a failed file's lines handed to the main log) prepares
  // its own; given back at the end, so that a write-out allocates none.
  struct Ranges {
    std::vector<std::pair<int, std::uint64_t>>& home;
    std::vector<std::pair<int, std::uint64_t>> taken;
    ~Ranges() {
      if (home.capacity() < taken.capacity()) home.swap(taken);
    }
  } kept{job_to_, std::exchange(job_to_, {})};
  const std::vector<std::pair<int, std::uint64_t>>& ranges = kept.taken;
  if (outcome.unnoted) {  // the file is sound: the lines are lost to this run, not handed on
    report(log, outcome.error, FileFailure::Kind::unnoted);
    lose_waiting(log);
    return;
  }
  if (ended_by_stop(outcome)) {  // nor is a file that a stop kept waiting
    report(log, outcome.error, FileFailure::Kind::write);
    lose_waiting(log);
    return;
  }
  if (outcome.error != 0) {
    record_failed(outcome.record);
    // The main log's lines are lost; a task log's go on to the main log, but those it kept.
    if (log == main_) {
      for (const auto& [dest, to] : ranges) {
        note_gap(dest);
        files_[dest].lost(to);
      }
    } else if (outcome.left_part && !ranges.empty()) {
      note_gap(log);
    }
    write_out_failed(log, outcome);
    return;
  }
  file.written_here(job.regular ? std::optional(outcome.start) : std::nullopt, file.descriptor.now);
  file.written_to(outcome.end);
  file.stream_line_ended();
  file.note_received(file.lines + (line_goes ? 1 : 0));
  file.chain.release(pool_);
  file.lines = 0;
  if (line_goes) line_.clear();
  recorded(ranges);
}

}  // namespace vorpalog
