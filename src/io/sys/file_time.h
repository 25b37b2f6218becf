// When a file was last written, as the system clock tells time.
#pragma once

#include <sys/stat.h>

#include <chrono>

namespace vorpalog {

inline std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace vorpalog
