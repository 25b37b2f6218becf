#include "io/write_all.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vorpalog {

Errno write_all(int fd, const char* data, std::size_t size) {
  iovec one{const_cast<char*>(data), size};
  return writev_all(fd, &one, 1);
}

Errno writev_all(int fd, iovec* iov, int count) {
  for (;;) {
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
    if (count == 0) return 0;
    const ssize_t written = ::writev(fd, iov, std::min(count, IOV_MAX));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // a write that takes nothing would spin for ever
    auto left = static_cast<std::size_t>(written);
    for (; count > 0 && left >= iov->iov_len; ++iov, --count)
      left -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

Errno append_or_undo(int fd, iovec* iov, int count) {
  struct stat before {};
  const bool undoable = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  const Errno error = writev_all(fd, iov, count);
  // A disk that filled up or a file-size limit usually takes part of a write before refusing
  // the rest; that part must not stay.
  if (error != 0 && undoable) (void)::ftruncate(fd, before.st_size);
  return error;
}

}  // namespace vorpalog
