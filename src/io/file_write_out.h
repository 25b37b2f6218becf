// One file's write-out, as the calls go: no decision about the file.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string_view>

#include "io/result.h"
#include "io/wait.h"
#include "io/write_all.h"

namespace vorpalog {

struct WriteOutcome {
  Errno error = 0;
  std::uint64_t taken = 0;  // bytes the file took, of the line break first too
  bool locked = false;      // this call took the file's lock, and left it taken
  bool left_part = false;   // a failed write left part of its bytes in the file (Written)
};

// Writes `iov[1, count)` to `fd` under the file's lock: the lock taken unless `lock_kept`, then,
// with `look_at_end`, the file's final 0x1A dropped and, when it ends inside a line, a line break
// put in `iov[0]` and written first; then the bytes in as few writev calls as the system takes,
// undone when one fails (append_or_undo). The lock is left as it is: the caller decides.
// With `look_at_end`, drops the file's final 0x1A and returns the line break that must go before
// this run's bytes when the file ends inside a line; else, or when it does not, nothing. Call it
// holding the file's lock.
std::string_view line_break_first(int fd, bool look_at_end);

WriteOutcome write_out_file(int fd, bool lock_kept, bool look_at_end, iovec* iov, int count,
                            StopGrace& grace, FileCalls& calls);

}  // namespace vorpalog
