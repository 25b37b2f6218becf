// Writes that carry on after short writes and interrupted calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "io/sys/file_offset.h"
#include "io/sys/result.h"
#include "io/sys/wait.h"

namespace vorpalog {

// The calls that change an output file: put bytes into it, cut it back, put it on disk, close
// it. The run uses
// the system's; a test hands the output layer its own, to make them fail, or stop short, at
// moments a real disk does not choose on demand.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual ssize_t writev(int fd, const iovec* iov, int count);
  virtual int truncate(int fd, std::uint64_t size);
  virtual int close(int fd);
  // fsync, or with `whole_file_system` syncfs: every file on the one `fd` is on.
  virtual int sync(int fd, bool whole_file_system);

  static FileCalls& system();
};

struct [[nodiscard]] Written {
  Errno error = 0;
  std::uint64_t bytes = 0;  // taken by the file before the error, or all of them
};

// Writes all `size` bytes; returns 0, or the errno of the call that failed.
Errno write_all(int fd, const char* data, std::size_t size);

// Writes all bytes of the `count` buffers in order; `iov` is used as scratch. Each call hands
// the kernel as many buffers as it takes. A descriptor that would block (O_NONBLOCK: a FIFO, a
// device) is waited on through `grace`; once that gives up, the write fails with EINTR. Without
// `grace` such a write fails with EAGAIN.
Written writev_all(int fd, iovec* iov, int count, StopGrace* grace = nullptr,
                   FileCalls& calls = FileCalls::system());

// The same, into a regular file at whose offset `at` the bytes begin, with every call but the
// last ending at a page boundary of the file: where a write killed by a signal stops, so that a
// kill between two calls leaves the file as a kill inside one does (the journal of --resume
// takes only such an end for a torn write of its own).
Written writev_all_at(int fd, iovec* iov, int count, std::uint64_t at, StopGrace* grace,
                      FileCalls& calls);

// The page size of the files, by which a killed write is cut.
std::uint64_t file_page_bytes();

}  // namespace vorpalog
