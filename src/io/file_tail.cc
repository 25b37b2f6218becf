#include "io/file_tail.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "io/unique_fd.h"
#include "io/write_all.h"

namespace vorpalog {

void cut_tail(const std::string& name, std::uint64_t bytes) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) < bytes) return;
  (void)::truncate(name.c_str(), st.st_size - static_cast<off_t>(bytes));
}

Errno copy_tail(const std::string& name, std::uint64_t bytes, int to) {
  const UniqueFd from(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat source {};
  struct stat before {};
  if (from.get() < 0 || ::fstat(from.get(), &source) != 0 || ::fstat(to, &before) != 0) {
    return errno;
  }
  std::array<char, 16 * 1024> block;
  for (off_t at = source.st_size - static_cast<off_t>(bytes); at < source.st_size;) {
    const ssize_t got = ::pread(from.get(), block.data(), block.size(), at);
    const Errno error = got < 0    ? errno
                        : got == 0 ? EIO  // the file is shorter than what it was known to hold
                                   : write_all(to, block.data(), static_cast<std::size_t>(got));
    if (error != 0) {
      if (S_ISREG(before.st_mode)) (void)::ftruncate(to, before.st_size);
      return error;
    }
    at += got;
  }
  return 0;
}

}  // namespace vorpalog
