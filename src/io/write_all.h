// Writes that carry on after short writes and interrupted calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "io/result.h"
#include "io/wait.h"

namespace vorpalog {

// The calls that put bytes into an output file and close it. The run uses the system's; a test
// hands the output layer its own, to make writes fail or stop short, or closes fail, at moments
// a real disk does not choose on demand.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual ssize_t writev(int fd, const iovec* iov, int count);
  virtual int close(int fd);

  static FileCalls& system();
};

struct Written {
  Errno error = 0;
  std::uint64_t bytes = 0;  // taken by the file before the error, or all of them
  // Of a failed write, a part that stays in the file: it took bytes and could not be cut back
  // (not a regular file, or another writer wrote after them). The file may end inside a line.
  bool left_part = false;
};

// Writes all `size` bytes; returns 0, or the errno of the call that failed.
Errno write_all(int fd, const char* data, std::size_t size);

// Writes all bytes of the `count` buffers in order; `iov` is used as scratch. Each call hands
// the kernel as many buffers as it takes. A descriptor that would block (O_NONBLOCK: a FIFO, a
// device) is waited on through `grace`; once that gives up, the write fails with EINTR. Without
// `grace` such a write fails with EAGAIN.
Written writev_all(int fd, iovec* iov, int count, StopGrace* grace = nullptr,
                   FileCalls& calls = FileCalls::system());

// Like writev_all to a file opened for appending, but a regular file whose write fails is cut
// back to its size before the write, so that a failure never leaves part of the buffers in it;
// when another writer has written after those bytes, nothing is cut, as that would cut the other
// writer's bytes. The caller holds the file's lock. The buffers should hold whole lines: then
// the file never ends inside a line.
Written append_or_undo(int fd, iovec* iov, int count, StopGrace* grace,
                       FileCalls& calls = FileCalls::system());

// Where this run's last write to `fd`, opened for appending, ended: the file's size as long as
// nobody wrote after it. 0 when the descriptor has no position (a FIFO, a device).
std::uint64_t append_end(int fd);

// Cuts the regular file `fd` back to `size` when it is `size` + `added` bytes long, that is,
// when nobody but this run wrote since it measured `size`. Returns whether it did.
[[nodiscard]] bool cut_back(int fd, std::uint64_t size, std::uint64_t added);

}  // namespace vorpalog
