#include "io/sys/write_all.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace vorpalog {

ssize_t FileCalls::writev(int fd, const iovec* iov, int count) {
  return ::writev(fd, iov, count);
}

int FileCalls::truncate(int fd, std::uint64_t size) {
  const std::optional<off_t> length = file_offset(size);
  if (!length) {
    errno = EFBIG;
    return -1;
  }
  return ::ftruncate(fd, *length);
}

int FileCalls::sync(int fd, bool whole_file_system) {
  return whole_file_system ? ::syncfs(fd) : ::fsync(fd);
}

int FileCalls::close(int fd) {
  return ::close(fd);
}

FileCalls& FileCalls::system() {
  static FileCalls calls;
  return calls;
}

Errno write_all(int fd, const char* data, std::size_t size) {
  iovec one{const_cast<char*>(data), size};
  return writev_all(fd, &one, 1).error;
}

Written writev_all(int fd, iovec* iov, int count, StopGrace* grace, FileCalls& calls) {
  Written done;
  for (;;) {
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
    if (count == 0) return done;
    const ssize_t written = calls.writev(fd, iov, std::min(count, IOV_MAX));
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN || grace == nullptr) return {errno, done.bytes};
      if (grace->wait(fd, POLLOUT, -1) == Wait::stopped) return {EINTR, done.bytes};
      continue;
    }
    if (written == 0) return {EIO, done.bytes};  // a write that takes nothing would spin for ever
    done.bytes += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    for (; count > 0 && left >= iov->iov_len; ++iov, --count)
      left -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace vorpalog
