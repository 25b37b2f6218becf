/*
 * Repeats gathering writes until every buffer is taken or an error comes that cannot be retried or
 * waited out. Both public gather writes share one loop, which moves through the caller's iovec
 * array and changes it in place, so the array is spent afterwards. When a file offset is given, a
 * call that cannot carry all remaining buffers is first trimmed to end on a page boundary. The
 * system calls go through a FileCalls object, so the loop sees only return values and errno.
 */
#include "io/sys/write_all.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace vorpalog {

ssize_t FileCalls::writev(int fd, const iovec* iov, int count) {
  return ::writev(fd, iov, count);
}

int FileCalls::truncate(int fd, std::uint64_t size) {
  // A size that off_t cannot hold fails through errno, as a refused ftruncate would.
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

std::uint64_t file_page_bytes() {
  static const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

namespace {

// The buffers of one call: at most IOV_MAX, and with `at`, when more follow, only up to the
// last page boundary among them (the entry it falls in shortened, `cut`, for the call alone).
struct Call {
  int count = 0;
  iovec* cut = nullptr;
  std::size_t cut_length = 0;
};

Call next_call(iovec* iov, int count, const std::optional<std::uint64_t>& at) {
  Call call{std::min(count, IOV_MAX)};
  if (!at || call.count == count) return call;
  std::uint64_t bytes = 0;
  for (int i = 0; i < call.count; ++i)
    bytes += iov[i].iov_len;
  // Bytes past the last boundary: with 4096-byte pages, `at` 1000 and 10000 bytes, 11000 % 4096 =
  // 2808 must go. If the last entry holds 2000, it is dropped and the one before loses 808, so the
  // call ends at 8192. As `beyond` is less than `bytes`, the loop below stops before the entries
  // run out.
  std::uint64_t beyond = (*at + bytes) % file_page_bytes();
  if (beyond >= bytes) return call;  // no boundary among them
  while (beyond >= iov[call.count - 1].iov_len)
    beyond -= iov[--call.count].iov_len;
  if (beyond > 0) {
    call.cut = &iov[call.count - 1];
    call.cut_length = call.cut->iov_len;
    call.cut->iov_len -= static_cast<std::size_t>(beyond);
  }
  return call;
}

Written write_each(int fd, iovec* iov, int count, std::optional<std::uint64_t> at, StopGrace* grace,
                   FileCalls& calls) {
  Written done;
  for (;;) {
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
    if (count == 0) return done;
    const Call call = next_call(iov, count, at ? std::optional(*at + done.bytes) : std::nullopt);
    const ssize_t written = calls.writev(fd, iov, call.count);
    // Restored before the result is looked at: otherwise the bytes held back would count as
    // written and be skipped.
    if (call.cut != nullptr) call.cut->iov_len = call.cut_length;
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN || grace == nullptr) return {errno, done.bytes};
      if (grace->wait(fd, POLLOUT, -1) == Wait::stopped) return {EINTR, done.bytes};
      continue;
    }
    if (written == 0) return {EIO, done.bytes};  // a write that takes nothing would spin for ever
    done.bytes += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    // A short write can end inside an entry: 150 bytes taken from two of 100 leave the second
    // starting at 50.
    for (; count > 0 && left >= iov->iov_len; ++iov, --count)
      left -= iov->iov_len;
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace

Written writev_all(int fd, iovec* iov, int count, StopGrace* grace, FileCalls& calls) {
  return write_each(fd, iov, count, std::nullopt, grace, calls);
}

Written writev_all_at(int fd, iovec* iov, int count, std::uint64_t at, StopGrace* grace,
                      FileCalls& calls) {
  return write_each(fd, iov, count, at, grace, calls);
}

}  // namespace vorpalog
