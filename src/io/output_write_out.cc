// One file's write-out, and the tail of the unfinished line kept aside.
#include <cassert>

#include "io/file_write_out.h"
#include "io/output_files.h"

namespace vorpalog {

// The whole chain goes in one write-out, so the kernel only ever gets whole lines: those of the
// chain, and a line whose start was kept aside, in its place. The unfinished line's tail goes
// aside instead (keep_line_aside).
void OutputFiles::write_out(int log) {
  assert(!batch_.busy() && "no descriptor is written while a batch is out");
  OutputFile& file = files_[log];
  const bool line_here = line_.log() == log;
  if (file.chain.empty() && !(line_here && line_.kept() > 0)) {
    if (line_here && !line_.open()) line_.clear();  // an unended line of no bytes
    return;
  }
  if (file.failed() && log != main_) {  // its close failed while these bytes waited
    hand_over(log);
    return;
  }
  const Result<int> fd = descriptor(log);
  if (!fd.ok()) {
    write_out_failed(log, WriteOutcome{fd.error});
    return;
  }
  int count = gather(log);
  const int tail_at = line_here ? split_off_tail(iov_.data(), 1, count, line_.tail()) : count;
  if (line_here && line_.open()) {
    keep_line_aside(log, count, tail_at);
    return;
  }
  WriteOutJob job{fd.value, files_.regular(log), file.end(), iov_.data(), count};
  if (line_here && line_.kept() > 0) {
    job.kept = &line_;
    job.kept_at = tail_at;
  }
  job.ends_line = !(line_here && line_.unended());
  file.begin_write_out();
  const WriteOutcome outcome = write_out_file(job, &grace_, calls_);
  file.end_write_out();
  if (outcome.error != 0) {
    write_out_failed(log, outcome);
    return;
  }
  written(log, outcome.end);
  if (line_here) line_.clear();
}

// The whole lines before the unfinished line go out; the line's tail, `iov_[tail_at, count)`,
// goes after its start in the private file, and is no longer in the chain. When the whole lines
// fail, a task log hands everything over, the line too; the main log loses them, but keeps the
// line, whose start was not among them.
void OutputFiles::keep_line_aside(int log, int count, int tail_at) {
  OutputFile& file = files_[log];
  if (tail_at > 1) {
    const WriteOutJob job{files_.current(log), files_.regular(log), file.end(), iov_.data(),
                          tail_at};
    file.begin_write_out();
    const WriteOutcome outcome = write_out_file(job, &grace_, calls_);
    file.end_write_out();
    if (outcome.error != 0 && log != main_) {
      write_out_failed(log, outcome);
      return;
    }
    if (outcome.error != 0) {
      fail(log, outcome.error);
      if (outcome.left_part) report(log, outcome.error, FileFailure::Kind::piece_left);
    } else {
      file.note_received(file.lines);
    }
    file.written_to(outcome.end);
  }
  const Errno error = line_.keep_tail(iov_.data() + tail_at, count - tail_at);
  file.chain.release(pool_);
  file.lines = 0;
  if (error != 0) report(log, error, FileFailure::Kind::line_lost);
}

// A write-out that went through: the chain is in the file.
void OutputFiles::written(int log, std::uint64_t end) {
  OutputFile& file = files_[log];
  file.written_to(end);
  file.note_received(file.lines);
  file.chain.release(pool_);
  file.lines = 0;
}

// The file's chain into iov_ from entry 1 (entry 0 is the room for a line break). Returns the
// number of entries, entry 0 counted.
int OutputFiles::gather(int log) {
  return 1 + files_[log].chain.iovecs(iov_.data() + 1);
}

}  // namespace vorpalog
