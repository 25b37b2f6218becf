#include "io/output_files.h"

#include "io/file_tail.h"

#include <algorithm>

namespace vorpalog {
namespace {

constexpr std::size_t kPoolChunks = 512;  // 8 MiB of buffers at most
// The most one put may hold: a larger unit goes in as pieces of a line, so that each piece fits
// the pool once it is emptied. The line reader never hands over a unit this large.
constexpr std::size_t kMostPerPut = (kPoolChunks - 1) * kChunkBytes;

}  // namespace

OutputFiles::OutputFiles(const Stop& stop, FileCalls& calls)
    : pool_(kPoolChunks), grace_(stop), calls_(calls), iov_(kPoolChunks + 2) {}

OutputFiles::~OutputFiles() {
  flush();
}

Result<int> OutputFiles::open_main_log() {
  const Result<int> log = add_file(std::string(kMainLogName), true);
  if (log.ok()) main_ = log.value;
  return log;
}

int OutputFiles::open_task_log(TaskKind kind, std::int32_t number) {
  return add_file(task_log_name(kind, number), false).value;
}

Result<int> OutputFiles::add_file(std::string name, bool pinned) {
  const Result<int> log = descriptors_.open(std::move(name), pinned);
  if (log.ok()) files_.emplace_back();
  return log;
}

Result<int> OutputFiles::descriptor(int log) {
  const Result<int> fd = descriptors_.get(log);
  if (descriptors_.has_eviction_failures()) {
    for (const auto& [evicted, error] : descriptors_.take_eviction_failures())
      fail(evicted, error);
  }
  return fd;
}

Errno OutputFiles::close_descriptor(int log) {
  files_[log].locked = false;  // a lock goes with its descriptor
  const Errno error = descriptors_.close(log);
  if (error != 0) fail(log, error);
  return error;
}

void OutputFiles::fail(int log, Errno error) {
  any_failed_ = true;
  File& file = files_[log];
  if (file.failed) return;
  file.failed = true;
  new_failures_.push_back({descriptors_.name(log), error});
}

// Where the bytes for `log` go: to the file itself while it is sound, to the main log for a task
// log that failed; nowhere (-1) when they are the rest of a line whose start was lost, or when
// there is no main log.
int OutputFiles::destination(int log, bool line_break) {
  if (!files_[log].failed) return log;
  const int to = main_;
  if (to < 0) return -1;
  OpenLine& line = files_[to].line;
  if (!line.skipping()) return to;
  if (line_break) line.line_ended();
  return -1;
}

// Kept apart from append, so that the common case stays a short function.
void OutputFiles::append_in_new_chunks(int log, std::string_view bytes, bool line_break) {
  for (; bytes.size() + kFileLineBreak.size() > kMostPerPut; bytes.remove_prefix(kMostPerPut)) {
    append_in_new_chunks(log, bytes.substr(0, kMostPerPut), false);
  }
  const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
  // Room is made before the destination is worked out: the write-out may fail this very file.
  if (pool_.available() < size / kChunkBytes + 1) flush();
  const int to = destination(log, line_break);
  if (to < 0) return;
  File& file = files_[to];
  if (file.chain.empty()) waiting_.push_back(to);
  file.chain.put(bytes, pool_);
  if (line_break) file.chain.put(kFileLineBreak, pool_);
  note(file.line, bytes.size(), line_break);
}

// Takes the file's lock for a write-out, unless it is kept already.
Errno OutputFiles::lock(int log, int fd) {
  File& file = files_[log];
  if (file.locked) return 0;
  const Errno error = lock_file(fd, grace_);
  if (error != 0) return error;
  file.locked = true;
  descriptors_.hold(log, true);
  return 0;
}

// Keeps the lock while the file holds the start of a line whose end is still to come, so that
// no other run writes in between.
void OutputFiles::unlock_unless_torn(int log) {
  File& file = files_[log];
  if (!file.locked || file.line.torn() > 0) return;
  unlock_file(descriptors_.current(log));
  file.locked = false;
  descriptors_.hold(log, false);
}

// The line break that a file left ending inside a line (an input that ended inside one, a run
// that was killed) needs before this run's first bytes, looked at under the lock.
std::string_view OutputFiles::lead_in(int log, int fd) {
  if (files_[log].settled || !descriptors_.regular(log)) return {};
  return settle_end(fd) ? kFileLineBreak : std::string_view();
}

// The whole chain goes in one call, so the kernel only ever gets whole lines. The main log may
// hold back the last `hold_back` bytes, its own line whose end has not come.
void OutputFiles::write_out(int log, std::uint64_t hold_back) {
  File& file = files_[log];
  if (log == main_ && file.line.open() == 0) file.chain.splice(parked_);
  if (file.chain.empty()) return;
  if (file.failed && log != main_) {  // its close failed while these bytes waited
    hand_over(log);
    return;
  }
  const Result<int> fd = descriptor(log);
  Errno error = fd.ok() ? lock(log, fd.value) : fd.error;
  Written written;
  if (error == 0) {
    const std::string_view prefix = lead_in(log, fd.value);
    int count = 0;
    if (!prefix.empty()) iov_[count++] = {const_cast<char*>(prefix.data()), prefix.size()};
    const int first = count;
    count += file.chain.iovecs(iov_.data() + count);
    std::uint64_t chain_bytes = 0;
    for (int i = first; i < count; ++i)
      chain_bytes += iov_[i].iov_len;
    if (log == main_) count = with_handed_over(first, count);
    for (std::uint64_t left = hold_back; left > 0;) {
      iovec& last = iov_[count - 1];
      const std::uint64_t cut = std::min<std::uint64_t>(left, last.iov_len);
      last.iov_len -= cut;
      left -= cut;
      if (last.iov_len == 0) --count;
    }
    const std::int64_t before = regular_size(fd.value);
    const std::uint64_t size = before < 0 ? 0 : static_cast<std::uint64_t>(before);
    written = append_or_undo(fd.value, size, iov_.data(), count, &grace_, calls_);
    error = written.error;
    if (error == 0) {
      file.settled = true;
      file.size = size + written.bytes;
      if (log == main_ && file.line.open_in_file() == 0) parked_.release(pool_);
      if (hold_back > 0) {
        file.chain.drop_first(chain_bytes - hold_back, pool_);
        file.line.lines_written();
      } else {
        file.chain.release(pool_);
        file.line.waiting_written();
      }
      unlock_unless_torn(log);
      return;
    }
  }
  fail(log, error);
  if (log != main_) {
    const bool lost = !descriptors_.regular(log) && keep_what_the_stream_took(log, written.bytes);
    hand_over(log);
    if (lost && main_ >= 0) files_[main_].line.skip_rest();
    close_descriptor(log);
    return;
  }
  // The main log has no stand-in: these lines are lost, and so is a line whose start the file
  // holds and whose rest was among them or is still to come.
  file.chain.release(pool_);
  if (file.line.open_in_file() == 0) parked_.release(pool_);
  if (file.line.torn() > 0) {
    cut_back(descriptors_.current(log), file.size - file.line.torn(), file.line.torn());
  }
  file.line.start_lost();
  unlock_unless_torn(log);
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
  if (taken_lines == 0 && line.torn() > 0) {
    taken_lines = file.chain.through_first_break();
    if (taken_lines == 0) {
      file.chain.release(pool_);
      file.line = {};
      return true;
    }
  }
  file.chain.drop_first(taken_lines, pool_);
  // What stays of the line in progress is in the chain alone now.
  file.line = {};
  file.line.piece_arrived(line.open() - line.open_in_file());
  return false;
}

// A failed task log's waiting bytes go to the main log after what that holds, and so does the
// start of a line the task log holds whose rest is among them: copied, then cut off the task log,
// so that the line stays whole in one file. A main log that cannot take that start loses the
// line, and the waiting bytes with it.
void OutputFiles::hand_over(int log) {
  File& file = files_[log];
  const OpenLine line = std::exchange(file.line, {});
  if (main_ < 0) {
    file.chain.release(pool_);
    return;
  }
  File& main = files_[main_];
  // Only one line is ever unfinished: when it is the main log's own, these are whole lines, and
  // at most the rest of a line whose start this file holds.
  const bool main_inside_line = main.line.open() > 0;
  const bool torn = line.torn() > 0;
  if (torn) {
    // What the main log holds comes before the line; its own unfinished line waits in its chain.
    write_out(main_, main.line.open() - main.line.open_in_file());
    const int from = descriptors_.current(log);  // kept open with the lock
    const Result<int> to = descriptor(main_);
    Errno error = to.ok() ? lock(main_, to.value) : to.error;
    if (error == 0) {
      const std::string_view prefix = lead_in(main_, to.value);
      const std::int64_t before = regular_size(to.value);
      const std::uint64_t size = before < 0 ? 0 : static_cast<std::uint64_t>(before);
      const Written copied =
          copy_tail(from, file.size, line.torn(), prefix, to.value, size, grace_);
      error = copied.error;
      if (error == 0) {
        main.settled = true;
        main.size = size + copied.bytes;
      }
    }
    cut_back(from, file.size - line.torn(), line.torn());
    if (error != 0) {
      fail(main_, error);
      file.chain.release(pool_);
      if (!main_inside_line) {
        main.line.took_over(line, false);
        main.line.start_lost();
      }
      unlock_unless_torn(main_);
      return;
    }
  }
  main.line.took_over(line, torn);
  if (main_inside_line) {
    // The main log's chain ends inside a line of its own: these whole lines go before it.
    parked_.splice(file.chain);
    waiting_.push_back(main_);
  } else {
    if (main.chain.empty() && !file.chain.empty()) waiting_.push_back(main_);
    main.chain.splice(file.chain);
  }
}

// The main log's iovecs from `first` to `count`, with the lines handed over while its chain
// ended inside a line put in before that line's bytes; returns the new count. Once the line's
// start is in the file they wait for its end.
int OutputFiles::with_handed_over(int first, int count) {
  const File& main = files_[main_];
  if (parked_.empty() || main.line.open_in_file() > 0) return count;
  int at = count;
  std::uint64_t open = main.line.open();  // all of it waits at the end of the chain
  for (; open > 0 && at > first && open >= iov_[at - 1].iov_len; --at)
    open -= iov_[at - 1].iov_len;
  if (open > 0) {  // the line starts inside this entry: it becomes two
    std::copy_backward(iov_.begin() + at - 1, iov_.begin() + count, iov_.begin() + count + 1);
    iov_[at - 1].iov_len -= open;
    iov_[at].iov_base = static_cast<char*>(iov_[at].iov_base) + iov_[at - 1].iov_len;
    iov_[at].iov_len = open;
    ++count;
  }
  const int handed = parked_.iovecs(iov_.data() + count);
  std::rotate(iov_.begin() + at, iov_.begin() + count, iov_.begin() + count + handed);
  return count + handed;
}

void OutputFiles::drop_unfinished_line() {
  for (std::size_t log = 0; log < files_.size(); ++log) {
    File& file = files_[log];
    if (file.line.open() == 0) continue;
    file.chain.drop_last(file.line.open() - file.line.open_in_file(), pool_);
    if (const std::uint64_t in_file = file.line.open_in_file(); in_file > 0) {
      cut_back(descriptors_.current(static_cast<int>(log)), file.size - in_file, in_file);
    }
    file.line.line_taken_back();
    unlock_unless_torn(static_cast<int>(log));
  }
}

// The main log goes last: a task log that fails on the way hands it its lines, and those can go
// in before a long line of the main log only while that line still waits in the chain.
void OutputFiles::flush() {
  bool main_waiting = false;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i] == main_) {
      main_waiting = true;
    } else {
      write_out(waiting_[i]);
    }
  }
  waiting_.clear();
  if (main_ >= 0 && (main_waiting || !parked_.empty())) write_out(main_);
}

void OutputFiles::close_all() {
  flush();
  if (!parked_.empty()) {
    // The input ended inside the main log's last line, whose start was written before a task
    // log failed: the lines that waited for its end follow after a line break, as a later run's
    // would.
    File& main = files_[main_];
    main.chain.put(kFileLineBreak, pool_);
    main.line.line_ended();
    flush();
  }
  for (std::size_t log = 0; log < files_.size(); ++log)
    close_descriptor(static_cast<int>(log));
}

}  // namespace vorpalog
