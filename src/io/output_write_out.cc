// One file's write-out, and the lock a file keeps while it holds the start of a line.
#include <algorithm>
#include <cassert>

#include "io/file_tail.h"
#include "io/file_write_out.h"
#include "io/output_files.h"

namespace vorpalog {

// The whole chain goes in one write-out, so the kernel only ever gets whole lines. The main log
// may hold back the last `hold_back` bytes, its own line whose end has not come.
void OutputFiles::write_out(int log, std::uint64_t hold_back) {
  assert(!batch_.busy() && "no descriptor is written while a batch is out");
  File& file = files_[log];
  if (file.state == State::lock_busy) file.state = State::settled;  // this one waits for the lock
  if (log == main_ && file.line.open_bytes() == 0) parked_.unpark_into(file.chain);
  if (file.chain.empty()) return;
  const bool leaves_line_start = hold_back == 0 && file.line.open_bytes() > 0;
  if (leaves_line_start) finish_other_line_starts(log);
  if (file.failed && log != main_) {  // its close failed while these bytes waited
    hand_over(log);
    return;
  }
  const Errno error = leaves_line_start ? line_starts_.before_keeping(grace_) : 0;
  const Result<int> fd = error == 0 ? descriptor(log) : Result<int>{-1, error};
  WriteOutcome outcome{fd.error};
  std::uint64_t chain_bytes = 0;
  if (fd.ok()) {
    const int count = gather(log, hold_back, chain_bytes);
    const bool look_at_end = file.state == State::unsettled && descriptors_.regular(log);
    outcome = write_out_file(fd.value, line_starts_.keeps(log), look_at_end, iov_.data(), count,
                             grace_, calls_);
    if (outcome.locked) descriptors_.hold(log, true);
  }
  if (outcome.error != 0) {
    fail(log, outcome.error);
    if (outcome.left_part) file.state = State::unsettled;  // its end is looked at again
    if (log == main_) {
      main_log_failed();
    } else {
      task_log_failed(log, outcome.taken);
    }
    return;
  }
  file.state = State::settled;
  if (log == main_ && file.line.open_bytes_in_file() == 0) parked_.release(pool_);
  if (hold_back > 0) {
    file.chain.drop_first(chain_bytes - hold_back, pool_);
    file.line.lines_written();
  } else {
    file.chain.release(pool_);
    file.line.waiting_written();
  }
  // Only a line's start left in the file is ever cut back or copied, under the lock kept since:
  // then the file's size is needed, and it is where this write ended.
  if (file.line.torn_bytes() > 0) file.end = append_end(fd.value);
  end_lock(log);
}

// Only the file that holds the start of the unfinished line may end inside a line: another file
// holding a line's start has that line's end waiting, and it goes out first. A task log that
// fails on the way hands its line's start to the main log, which then goes out too.
void OutputFiles::finish_other_line_starts(int log) {
  for (const int other : line_starts_.kept()) {
    if (other != log) write_out(other);
  }
  if (main_ >= 0 && main_ != log && line_starts_.keeps(main_)) write_out(main_);
  assert(std::all_of(files_.begin(), files_.end(),
                     [&](const File& other) {
                       return &other == &files_[log] || other.line.torn_bytes() == 0;
                     }) &&
         "no other file ends inside a line");
}

// The file's chain into iov_ from entry 1 (entry 0 is the room for a line break); for the main
// log, the lines parked behind its unfinished line go in before that line; then the last
// `hold_back` bytes are left out. Returns the number of entries, entry 0 counted, and the bytes
// of the chain in `chain_bytes`.
int OutputFiles::gather(int log, std::uint64_t hold_back, std::uint64_t& chain_bytes) {
  File& file = files_[log];
  int count = 1 + file.chain.iovecs(iov_.data() + 1);
  chain_bytes = 0;
  for (int i = 1; i < count; ++i)
    chain_bytes += iov_[i].iov_len;
  assert(hold_back <= chain_bytes && "no more held back than the chain holds");
  if (log == main_ && !parked_.empty() && file.line.open_bytes_in_file() == 0)
    count = parked_.insert_before(iov_.data(), 1, count, file.line.open_bytes(), iov_.size());
  for (std::uint64_t left = hold_back; left > 0;) {
    assert(count > 1 && "no more held back than the chain holds");
    iovec& last = iov_[count - 1];
    const std::uint64_t cut = std::min<std::uint64_t>(left, last.iov_len);
    last.iov_len -= cut;
    left -= cut;
    if (last.iov_len == 0) --count;
  }
  return count;
}

// After a write-out or a cut-back: the lock stays while the file holds the start of a line whose
// end is still to come, so that no other run writes in between; else it goes.
void OutputFiles::end_lock(int log) {
  if (!descriptors_.held(log)) {
    line_starts_.let_go(log);
    return;
  }
  if (files_[log].line.torn_bytes() > 0) {
    line_starts_.keep(log);
    return;
  }
  unlock_file(descriptors_.current(log));
  descriptors_.hold(log, false);
  line_starts_.let_go(log);
}

// Cuts this run's last `bytes` off the file, which ends where this run left it. When another
// writer that takes no lock wrote after them, they stay: then the file ends inside a line, and
// its next write-out looks at its end first, so that a line break goes before the next bytes.
void OutputFiles::take_back(int log, std::uint64_t bytes) {
  File& file = files_[log];
  assert(line_starts_.keeps(log) && "only a kept line start is cut back");
  if (!cut_back(descriptors_.current(log), file.end - bytes, bytes)) file.state = State::unsettled;
}

}  // namespace vorpalog
