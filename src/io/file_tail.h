// The end of an output file: its lock, its last line, and taking its last bytes off or copying
// them to another file.
#pragma once

#include <cstdint>
#include <string_view>

#include "io/result.h"
#include "io/wait.h"
#include "io/write_all.h"

namespace vorpalog {

// Takes the file's advisory lock (flock), which every run of the tool holds while it writes to
// a file or cuts it back, so that two runs in one folder never tear each other's lines. While
// another holds it, waits in short slices through `grace`: EINTR once that gives up. A file
// system without locks is written without.
Errno lock_file(int fd, StopGrace& grace);
// As lock_file, but never waits: false while another holds the lock.
bool lock_file_at_once(int fd);
void unlock_file(int fd);

// The size of the regular file `fd`; 0 for anything else, or when it cannot be had.
std::uint64_t regular_size(int fd);

// Drops a final 0x1A from the regular file `fd` (the text convention), then tells whether the
// file ends inside a line: not empty, and its last byte not a line feed. A file that cannot be
// read (opened for writing only, or not a regular file) counts as ending with a line feed.
// Call it holding the file's lock.
bool settle_end(int fd);

// Appends the last `bytes` of the `size` bytes of the regular file `from` to `to`, after
// `prefix`, whole or not at all: a regular `to` is cut back when the copy fails, unless another
// writer grew it meanwhile. `to` is `to_size` bytes long before (when regular); the caller holds
// its lock. The writes go through `calls`. Returns what `to` took.
Written copy_tail(int from, std::uint64_t size, std::uint64_t bytes, std::string_view prefix,
                  int to, std::uint64_t to_size, StopGrace& grace, FileCalls& calls);

}  // namespace vorpalog
