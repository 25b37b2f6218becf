// The lock of an output file, and its end: the final 0x1A, and whether its last line ended.
#pragma once

#include <cstdint>

#include "io/sys/result.h"
#include "io/sys/wait.h"

namespace vorpalog {

// Takes the file's advisory lock (flock), which every run of the tool holds while it writes to
// a file, so that two runs in one folder never tear each other's lines. While another holds it,
// waits in short slices through `grace`: EINTR once that gives up. A file system without locks
// is written without.
Errno lock_file(int fd, StopGrace& grace);
// As lock_file, but never waits: false while another holds the lock.
bool lock_file_at_once(int fd);
void unlock_file(int fd);

// The size of the regular file `fd`; 0 for anything else, or when it cannot be had.
std::uint64_t regular_size(int fd);

struct FileEnd {
  std::uint64_t size = 0;    // after its final 0x1A was taken off
  bool inside_line = false;  // not empty, and its last byte not a line feed
};

// Takes a final 0x1A off the regular file `fd`, `size` bytes long (the text convention), and
// tells how its end stands. A file that cannot be read (opened for writing only) counts as
// ending with a line feed. Call it holding the file's lock.
FileEnd settle_end(int fd, std::uint64_t size);

}  // namespace vorpalog
