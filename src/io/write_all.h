// Writes that carry on after short writes and interrupted calls.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace vorpalog {

// Writes all `size` bytes; returns 0, or the errno of the call that failed.
int write_all(int fd, const char* data, std::size_t size);

// Writes all bytes of the `count` buffers in order; returns 0, or the errno of the call that
// failed. `iov` is used as scratch.
int writev_all(int fd, iovec* iov, int count);

}  // namespace vorpalog
