// Positions and sizes in files, between the run's unsigned 64-bit counts and the system's off_t.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

// Logs pass 2 GiB: a narrow off_t would wrap there, and a write-out would look at, cut or undo
// the wrong bytes. The build asks for the wide one on every target.
static_assert(sizeof(off_t) == 8, "file offsets are 64 bits wide (_FILE_OFFSET_BITS=64)");

namespace vorpalog {

// A position as the calls take it; nullopt beyond any file. Positions that come from outside (a
// state read back, a killed run's record) may be anything.
constexpr std::optional<off_t> file_offset(std::uint64_t at) {
  if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
  return static_cast<off_t>(at);
}

// A size or position the system gave (st_size, lseek): never negative but on an error.
constexpr std::uint64_t file_size(off_t size) {
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// pread at a 64-bit position; one beyond any file fails with EOVERFLOW rather than wrap.
inline ssize_t pread_at(int fd, void* buffer, std::size_t bytes, std::uint64_t at) {
  const std::optional<off_t> offset = file_offset(at);
  if (!offset) {
    errno = EOVERFLOW;
    return -1;
  }
  return ::pread(fd, buffer, bytes, *offset);
}

}  // namespace vorpalog
