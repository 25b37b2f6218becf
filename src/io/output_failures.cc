// What a failure does: a task log's lines go to the main log, the main log's are lost.
#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

#include "io/file_tail.h"
#include "io/file_write_out.h"
#include "io/output_files.h"

namespace vorpalog {

// Each file's first failure is reported; a task log's lines go to the main log from then on.
void OutputFiles::fail(int log, Errno error) {
  any_failed_ = true;
  File& file = files_[log];
  if (file.failed) return;
  file.failed = true;
  new_failures_.push_back({descriptors_.name(log), error});
}

// Where the bytes for `log` go: to the file itself while it is sound, or while it failed and still
// holds bytes to hand over (a close that failed as it made room), which they must follow; to the
// main log for a task log that failed; nowhere (-1) when they are the rest of a line whose start
// was lost, or when there is no main log.
int OutputFiles::destination(int log, bool line_break) {
  const File& file = files_[log];
  if (!file.failed || (log != main_ && !file.chain.empty())) return log;
  const int to = main_;
  if (to < 0) return -1;
  OpenLine& line = files_[to].line;
  if (!line.skipping()) return to;
  if (line_break) line.line_ended();
  return -1;
}

// A task log whose write-out failed, after taking `taken` bytes that could not be undone (a FIFO,
// a device): its lines go to the main log, and its descriptor is closed.
void OutputFiles::task_log_failed(int log, std::uint64_t taken) {
  const bool lost = !descriptors_.regular(log) && keep_what_the_stream_took(log, taken);
  hand_over(log);
  if (lost && main_ >= 0) files_[main_].line.skip_rest();
  close_descriptor(log);
}

// The main log has no stand-in: the lines of its failed write-out are lost, and so is a line whose
// start the file holds and whose rest was among them or is still to come.
void OutputFiles::main_log_failed() {
  File& main = files_[main_];
  main.chain.release(pool_);
  main.lines = 0;
  if (main.line.open_bytes_in_file() == 0) parked_.release(pool_);
  if (main.line.torn_bytes() > 0) take_back(main_, main.line.torn_bytes());
  main.line.start_lost();
  end_lock(main_);
}

// A FIFO or a device cannot be cut back: the lines it took of a failed write stay there, and
// what is handed on starts with the first line it did not take whole. When it took the start of
// the line in progress, in this write or an earlier one, and not its end, the line can be made
// whole nowhere: its waiting bytes are dropped, and the function tells whether its rest is still
// to come.
bool OutputFiles::keep_what_the_stream_took(int log, std::uint64_t taken) {
  File& file = files_[log];
  std::uint64_t taken_lines = file.chain.through_last_break(taken);
  const OpenLine line = file.line;
  if (taken_lines == 0 && line.torn_bytes() > 0) {
    taken_lines = file.chain.through_first_break();
    if (taken_lines == 0) {
      file.chain.release(pool_);
      file.lines = 0;
      file.line = {};
      return true;
    }
  }
  file.lines -= std::min(file.lines, breaks_in_first(log, taken_lines));
  file.chain.drop_first(taken_lines, pool_);
  // What stays of the line in progress is in the chain alone now.
  file.line = {};
  file.line.piece_arrived(line.open_bytes() - line.open_bytes_in_file());
  return false;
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
    breaks += static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
    bytes -= size;
  }
  return breaks;
}

// A failed task log's waiting bytes go to the main log after what that holds, and so does the
// start of a line the task log holds whose rest is among them: copied, then cut off the task log,
// so that the line stays whole in one file. A main log that cannot take that start loses the
// line, and the waiting bytes with it.
void OutputFiles::hand_over(int log) {
  File& file = files_[log];
  if (main_ < 0) {
    file.line = {};
    file.chain.release(pool_);
    return;
  }
  File& main = files_[main_];
  const OpenLine line = std::exchange(file.line, {});
  // Its lines count where they go, the one it is inside too, which the main log takes over.
  moved_lines_ += std::exchange(file.lines, 0) + (line.open_bytes() > 0 ? 1 : 0);
  if (line.open_bytes() > 0) file.mid_line = true;
  // Only one line is ever unfinished, and only the file holding its start ends inside a line:
  // when the main log's chain ends inside a line of its own, these are whole lines, and at most
  // the rest of a line whose start this file holds.
  const bool main_inside_line = main.line.open_bytes() > 0;
  const bool torn = line.torn_bytes() > 0;
  assert((!torn || main.line.open_bytes_in_file() == 0) && "one file at a time ends inside a line");
  if (torn && !copy_line_start(log, line.torn_bytes())) {
    file.chain.release(pool_);
    if (!main_inside_line) {
      main.line.took_over(line, false);
      main.line.start_lost();
    }
    end_lock(main_);
    return;
  }
  main.line.took_over(line, torn);
  if (main_inside_line) {
    // The main log's chain ends inside a line of its own: these whole lines go before it.
    parked_.park(file.chain);
    waiting_.push_back(main_);
  } else {
    if (main.chain.empty() && !file.chain.empty()) waiting_.push_back(main_);
    main.chain.splice(file.chain);
  }
  end_lock(main_);
}

// Copies the start of a line that the task log `log` holds, its last `torn` bytes, to the main
// log's end, after what the main log holds but its own unfinished line, then cuts it off the task
// log. The task log keeps its lock meanwhile and waits for the main log's: it holds the folder's
// (LineStarts). Returns whether the copy was made; when not, the main log failed.
bool OutputFiles::copy_line_start(int log, std::uint64_t torn) {
  File& file = files_[log];
  File& main = files_[main_];
  assert(line_starts_.keeps(log) && "a task log holding a line's start keeps its lock");
  write_out(main_, main.line.open_bytes() - main.line.open_bytes_in_file());
  const int from = descriptors_.current(log);  // kept open with the lock
  const Result<int> to = descriptor(main_);
  Errno error = to.error;
  if (to.ok() && !line_starts_.keeps(main_)) {
    error = lock_file(to.value, grace_);
    if (error == 0) descriptors_.hold(main_, true);
  }
  if (error == 0) {
    const bool look_at_end = main.state == State::unsettled && descriptors_.regular(main_);
    const std::string_view prefix = line_break_first(to.value, look_at_end);
    const std::uint64_t size = regular_size(to.value);
    const Written copied = copy_tail(from, file.end, torn, prefix, to.value, size, grace_, calls_);
    error = copied.error;
    if (error == 0) {
      main.state = State::settled;
      main.end = size + copied.bytes;
    } else if (copied.left_part) {
      main.state = State::unsettled;  // its end is looked at again before its next bytes
    }
  }
  take_back(log, torn);
  if (error != 0) fail(main_, error);
  return error == 0;
}

}  // namespace vorpalog
