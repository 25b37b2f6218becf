// When a file was last written, and when it was made, as the system clock tells time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

namespace vorpalog {

inline std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// When the file open as `fd` was made, where the file system keeps it (ext4, tmpfs, btrfs, xfs);
// the epoch where it does not. A freed inode handed out again is another file with another birth.
inline std::chrono::system_clock::time_point born_at(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0)
    return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sx.stx_btime.tv_sec) +
          std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

}  // namespace vorpalog
