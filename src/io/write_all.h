// Writes that carry on after short writes and interrupted calls.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "io/result.h"

namespace vorpalog {

// Writes all `size` bytes; returns 0, or the errno of the call that failed.
Errno write_all(int fd, const char* data, std::size_t size);

// Writes all bytes of the `count` buffers in order; returns 0, or the errno of the call that
// failed. `iov` is used as scratch. Each call hands the kernel as many buffers as it takes.
Errno writev_all(int fd, iovec* iov, int count);

// Like writev_all, but a regular file whose write fails is cut back to the size it had before,
// so that a failure never leaves part of the buffers in it. The buffers should hold whole
// lines: then the file never ends inside a line.
Errno append_or_undo(int fd, iovec* iov, int count);

}  // namespace vorpalog
