/*
 * Guards the end of an output file with flock, and reads, trims or copies the bytes there. Both
 * lock calls rest on one non-blocking attempt, which the waiting one repeats between slices of its
 * grace. The size helper yields 0 for whatever cannot be trimmed, so settling the end stops there
 * before it reads or cuts anything.
 */
#include "io/file_tail.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace vorpalog {
namespace {

// Short enough that a run waiting behind another's write-out goes on almost at once.
constexpr int kLockSliceMs = 10;

// Whether another holds the lock: a file system without locks lets the file be written without.
bool lock_is_held(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
    // Only EWOULDBLOCK means another holder; any other error counts as not held, so callers go on
    // without a lock.
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
}

}  // namespace

Errno lock_file(int fd, StopGrace& grace) {
  while (lock_is_held(fd)) {
    if (grace.wait(-1, 0, kLockSliceMs) == Wait::stopped) return EINTR;
  }
  return 0;
}

bool lock_file_at_once(int fd) {
  return !lock_is_held(fd);
}

void unlock_file(int fd) {
  ::flock(fd, LOCK_UN);
}

std::uint64_t regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool settle_end(int fd) {
  std::uint64_t size = regular_size(fd);
  std::array<char, 2> last{};
  if (size == 0) return false;
  // Two bytes are enough: the last may be a 0x1A, and the one before it then decides. With size 5
  // and an end of "\n\x1A", bytes 3 and 4 are read, the file is cut to 4, and the result is false.
  const std::uint64_t from = size >= 2 ? size - 2 : 0;
  const auto want = static_cast<std::size_t>(size - from);
  if (::pread(fd, last.data(), want, static_cast<off_t>(from)) != static_cast<ssize_t>(want)) {
    return false;
  }
  char end = last[want - 1];
  if (end == '\x1A') {
    if (::ftruncate(fd, static_cast<off_t>(size - 1)) != 0) return false;
    if (--size == 0) return false;
    end = last[0];
  }
  return end != '\n';
}

Written copy_tail(int from, std::uint64_t size, std::uint64_t bytes, std::string_view prefix,
                  int to, std::uint64_t to_size, StopGrace& grace, FileCalls& calls) {
  Written copied;
  const auto put = [&](const char* data, std::size_t count) {
    iovec one{const_cast<char*>(data), count};
    const Written written = writev_all(to, &one, 1, &grace, calls);
    copied.bytes += written.bytes;
    copied.error = written.error;
    return written.error == 0;
  };
  std::array<char, 16 * 1024> block;
  if (put(prefix.data(), prefix.size())) {
    // `bytes` must not exceed `size`, or the unsigned start wraps. For size 40000 and bytes 20000,
    // reads start at 20000 and 36384.
    for (std::uint64_t at = size - bytes; at < size;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
      const ssize_t got = ::pread(from, block.data(), want, static_cast<off_t>(at));
      if (got <= 0) {
        copied.error = got < 0 ? errno : EIO;  // the file is shorter than what it was known to hold
        break;
      }
      if (!put(block.data(), static_cast<std::size_t>(got))) break;
      at += static_cast<std::uint64_t>(got);
    }
  }
  if (copied.error != 0)
    copied.left_part = copied.bytes > 0 && !cut_back(to, to_size, copied.bytes);
  return copied;
}

}  // namespace vorpalog
