#include "io/write_all.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vorpalog {

ssize_t FileCalls::writev(int fd, const iovec* iov, int count) {
  return ::writev(fd, iov, count);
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
    // Empty entries are dropped before the call, so a return of 0 below means that the file took
    // none of the bytes offered.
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
    // With buffers of 5 and 10 bytes and 8 written, the first is passed and the second goes on at
    // byte 3 with 7 left.
    for (; count > 0 && left >= iov->iov_len; ++iov, --count)
      left -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

Written append_or_undo(int fd, iovec* iov, int count, StopGrace* grace, FileCalls& calls) {
  Written written = writev_all(fd, iov, count, grace, calls);
  // A disk that filled up or a file-size limit usually takes part of a write before refusing
  // the rest; that part must not stay. Each append leaves the position at its end, so the part
  // is found without measuring the file before every write.
  if (written.error != 0 && written.bytes > 0) {
    const std::uint64_t end = append_end(fd);
    written.left_part = end < written.bytes || !cut_back(fd, end - written.bytes, written.bytes);
  }
  return written;
}

std::uint64_t append_end(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

bool cut_back(int fd, std::uint64_t size, std::uint64_t added) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) return false;
  if (static_cast<std::uint64_t>(now.st_size) != size + added) return false;
  return added == 0 || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace vorpalog
