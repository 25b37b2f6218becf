/*
 * Appends one file's buffers under its lock, with a line break ahead of them when the file's end
 * calls for one. The lock comes first because looking at the end may also truncate the file.
 */
#include "io/file_write_out.h"

#include <cassert>

#include "io/file_tail.h"
#include "routing/log_files.h"

namespace vorpalog {

std::string_view line_break_first(int fd, bool look_at_end) {
  return look_at_end && settle_end(fd) ? kFileLineBreak : std::string_view();
}

WriteOutcome write_out_file(int fd, bool lock_kept, bool look_at_end, iovec* iov, int count,
                            StopGrace& grace, FileCalls& calls) {
  assert(count >= 1 && "iov[0] is the room for a line break");
  WriteOutcome outcome;
  if (!lock_kept) {
    outcome.error = lock_file(fd, grace);
    if (outcome.error != 0) return outcome;
    outcome.locked = true;
  }
  // Entry 0 is skipped unless a break fills it: with count 3, two entries are written, or three
  // after a break.
  int first = 1;
  if (const std::string_view lead = line_break_first(fd, look_at_end); !lead.empty()) {
    iov[0] = {const_cast<char*>(lead.data()), lead.size()};
    first = 0;
  }
  const Written written = append_or_undo(fd, iov + first, count - first, &grace, calls);
  outcome.error = written.error;
  outcome.taken = written.bytes;
  outcome.left_part = written.left_part;
  return outcome;
}

}  // namespace vorpalog
