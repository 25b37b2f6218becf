#include "io/output/file_tail.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "io/sys/file_offset.h"
#include "routing/line.h"

namespace vorpalog {
namespace {

// Short enough that a run waiting behind another's write-out goes on almost at once.
constexpr int kLockSliceMs = 10;

// Whether another holds the lock: a file system without locks lets the file be written without.
bool lock_is_held(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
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
  return file_size(st.st_size);
}

FileEnd settle_end(int fd, std::uint64_t size) {
  FileEnd end{size, false};
  if (size == 0) return end;
  std::array<char, 2> last{};
  const std::uint64_t from = size >= 2 ? size - 2 : 0;
  const auto want = static_cast<std::size_t>(size - from);
  if (pread_at(fd, last.data(), want, from) != static_cast<ssize_t>(want)) {
    return end;
  }
  char byte = last[want - 1];
  if (byte == kEndOfFileMark) {
    // One that cannot be taken off still ends the text: what follows starts a line of its own.
    if (const std::optional<off_t> cut = file_offset(size - 1);
        !cut || ::ftruncate(fd, *cut) != 0) {
      end.inside_line = true;
      return end;
    }
    if (--end.size == 0) return end;
    byte = last[0];
  }
  end.inside_line = byte != kLineFeed;
  return end;
}

}  // namespace vorpalog
