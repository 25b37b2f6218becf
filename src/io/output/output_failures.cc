// What a failure does: a task log's lines go to the main log, the main log's are lost.
#include <errno.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "io/output/output_files.h"
#include "routing/line.h"

namespace vorpalog {

void OutputFiles::report(int log, Errno error, FileFailure::Kind kind) {
  any_failed_ = true;
  any_doubt_ =
      any_doubt_ || kind == FileFailure::Kind::unchecked || kind == FileFailure::Kind::kept;
  new_failures_.push_back({files_[log].name(), error, kind});
}

// A resumable run short of descriptors loses the lines that have no file rather than moving them
// to the main log, where the next run, with descriptors to spare, could not take them back.
bool OutputFiles::short_of_descriptors(Errno error) const {
  return sink_ != nullptr && (error == EMFILE || error == ENFILE);
}

// A write-out that the stop's grace ended, and that left nothing in the file: in a resumable run,
// the file did not fail, and its lines are not handed to the main log. The next run writes them
// to it, as after a run killed there.
bool OutputFiles::ended_by_stop(const WriteOutcome& outcome) const {
  return sink_ != nullptr && outcome.error == EINTR && !outcome.left_part;
}

// Each file's first failure is reported; a task log's lines go to the main log from then on.
void OutputFiles::fail(int log, Errno error) {
  any_failed_ = true;
  if (files_[log].fail(error)) new_failures_.push_back({files_[log].name(), error});
}

// Where the bytes for `log` go: to the file itself while it is sound, or while it failed and still
// holds bytes to hand over (a close that failed as it made room), waiting lines or its long line,
// which they must follow; to the main log for a task log that failed; nowhere (-1) when there is
// no main log.
int OutputFiles::destination(int log) {
  const OutputFile& file = files_[log];
  if (!file.failed() || log == main_ || !file.chain.empty() || line_.log() == log) return log;
  return main_;
}

// A write-out that failed. The main log loses its lines; a task log hands them to the main log
// (but for those that stay in it, as the write could not be undone) and is not written again.
void OutputFiles::write_out_failed(int log, const WriteOutcome& outcome) {
  fail(log, outcome.error);
  OutputFile& file = files_[log];
  file.written_to(OutputFile::kUnknownEnd);
  if (outcome.left_part && keep_what_the_file_took(log, outcome.taken)) {
    report(log, outcome.error, FileFailure::Kind::piece_left);
    // A stream cannot be looked at: what goes into it next starts on a line of its own.
    if (!files_.regular(log)) file.left_inside_line();
  }
  if (log == main_) {
    main_log_failed();
    return;
  }
  hand_over(log);
  // The log has failed already and is told once: a failed close too adds nothing.
  (void)close_descriptor(log);
}

// The main log has no stand-in: the lines of its failed write-out are lost, its long line among
// them when that went too.
void OutputFiles::main_log_failed() {
  lose_waiting(main_);
}

// The waiting lines of `log` go into no file, its long line too when that was to go with them.
void OutputFiles::lose_waiting(int log) {
  OutputFile& file = files_[log];
  file.chain.release(pool_);
  file.lines = 0;
  if (line_.log() == log && line_.goes_out()) line_.clear();
  any_failed_ = true;
  lines_lost_ = true;
}

// A failed write-out that cannot be undone (a FIFO, a device; a file that another writer grew
// meanwhile, or that may only be appended to): the lines it took whole stay there, and what is
// handed on, or written again, starts with the first line it did not take whole. A long line
// that went after the chain and that it took in part goes on whole too. Returns whether the file
// took a piece of a line.
bool OutputFiles::keep_what_the_file_took(int log, std::uint64_t taken) {
  OutputFile& file = files_[log];
  const std::uint64_t whole = file.chain.through_last_break(taken);
  const std::uint64_t breaks = breaks_in_first(log, whole);
  file.note_received(breaks);
  file.lines -= std::min(file.lines, breaks);
  file.chain.drop_first(whole, pool_);
  return whole != taken;
}

// The line breaks among the first `bytes` of the file's chain: the lines a FIFO took whole (a
// call header among them counts as lines too: it happens seldom, and only the summary's counts
// depend on it).
std::uint64_t OutputFiles::breaks_in_first(int log, std::uint64_t bytes) {
  std::uint64_t breaks = 0;
  const int count = files_[log].chain.iovecs(iov_.data());
  for (int i = 0; i < count && bytes > 0; ++i) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, iov_[i].iov_len));
    const char* data = static_cast<const char*>(iov_[i].iov_base);
    breaks += static_cast<std::uint64_t>(std::count(data, data + size, kLineFeed));
    bytes -= size;
  }
  return breaks;
}

// A failed task log's waiting bytes go to the main log, after what that holds, and so does its
// long line, whether its end has come or not. The main log's own long line, if it has one, stays
// after everything: it goes out when its end comes.
void OutputFiles::hand_over(int log) {
  OutputFile& file = files_[log];
  const bool line_here = line_.log() == log;
  if (main_ < 0) {
    file.chain.release(pool_);
    file.lines = 0;
    if (line_here) line_.lose();
    lines_lost_ = true;
    return;
  }
  // Its lines count where they go, its long line too.
  const bool line_moves = line_here && (line_.open() || line_.goes_out());
  moved_lines_ += std::exchange(file.lines, 0) + (line_moves ? 1 : 0);
  if (line_here && line_.open()) file.set_moved_mid_line(true);
  add_foreign(main_, log);
  OutputFile& main = files_[main_];
  if (main.chain.empty() && !file.chain.empty()) waiting_.push_back(main_);
  main.chain.splice(file.chain);
  if (!line_here) return;
  line_.moved_to(main_);
  if (line_.goes_out()) write_out(main_);  // its end came: it goes now, whole
}

}  // namespace vorpalog
