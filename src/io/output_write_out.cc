// One file's write-out.
#include <algorithm>
#include <cassert>

#include "io/file_write_out.h"
#include "io/output_files.h"

namespace vorpalog {

// The whole chain goes in one write-out, so the kernel only ever gets whole lines: those of the
// chain, and after them the file's long line once its end has come.
void OutputFiles::write_out(int log) {
  assert(!batch_.busy() && "no descriptor is written while a batch is out");
  OutputFile& file = files_[log];
  bool line_goes = line_.log() == log && line_.goes_out();
  if (file.chain.empty() && !line_goes) return;
  if (file.failed() && log != main_) {  // its close failed while these bytes waited
    hand_over(log);
    return;
  }
  const Result<int> fd = descriptor(log);
  if (!fd.ok()) {
    write_out_failed(log, WriteOutcome{fd.error});
    return;
  }
  if (file.written_before && !leave_out_written(log, fd.value, line_goes)) return;
  // Entry 0 is the room for a line break; the chain's chunks come after it.
  const int chain_entries = file.chain.iovecs(iov_.data() + 1);
  WriteOutJob job{fd.value, files_.regular(log), file.end(), iov_.data(), 1 + chain_entries};
  job.break_first = file.stream_inside_line;
  if (line_goes) {
    if (line_.all_held()) {
      iov_[static_cast<std::size_t>(job.count++)] = line_.held();
    } else {
      job.line = &line_;
    }
    job.ends_line = !line_.unended();
  }
  if (cut_) {
    job.cut_from = cut_->from;
    job.cut_to = cut_->to;
    cut_.reset();
  }
  if (note_start_ && !file.start_noted && job.regular) {
    file.start_noted = true;
    job.start = this;
    starting_ = log;
  }
  file.begin_write_out();
  const WriteOutcome outcome = write_out_file(job, &grace_, calls_);
  file.end_write_out();
  if (outcome.error != 0) {
    write_out_failed(log, outcome);
    return;
  }
  file.unsynced = true;
  file.written_to(outcome.end);
  file.stream_inside_line = false;
  file.note_received(file.lines + (line_goes ? 1 : 0));
  file.chain.release(pool_);
  file.lines = 0;
  if (line_goes) line_.clear();
}

void OutputFiles::starting(std::uint64_t size) {
  note_start_(files_[starting_].name(), size);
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
