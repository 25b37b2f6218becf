// Opening the output files, and keeping their descriptors within the process's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/result.h"
#include "io/unique_fd.h"
#include "io/write_all.h"

namespace vorpalog {

// Raises the soft limit on descriptors to the hard one, as servers do, so that a log over
// thousands of tasks keeps their files open.
void use_all_descriptors();

// Every file is opened for appending and created when missing; its first open in the run also
// drops a final 0x1A. Only a regular file is opened for reading too (for that 0x1A, and to find
// where its last line ends); anything else is opened for writing only and without blocking, so
// that the run is never the reader of its own FIFO: a FIFO without a reader cannot be opened
// (ENXIO), and a write that would block waits where a stop can end it. A pinned or held file
// keeps its descriptor; the others share a least-recently-used set below the descriptor limit,
// reopened when needed again. When the set is full, or the system runs out of descriptors
// anyway, the least recent eighth is closed and the open tried again.
class DescriptorCache {
 public:
  // Closes through `calls`.
  explicit DescriptorCache(FileCalls& calls = FileCalls::system());

  // Opens `name` for the first time in the run; returns its handle, numbered from 0 in the order
  // of the opens that succeeded.
  Result<int> open(std::string name, bool pinned);

  // The descriptor of `handle`, opened again when it was closed to make room.
  Result<int> get(int handle);

  // Closes the descriptor of `handle`, when it has one. A close can report a write that the
  // system had deferred.
  Errno close(int handle);

  // The descriptor `handle` has now, -1 when it has none; opens nothing.
  int current(int handle) const { return files_[handle].fd.get(); }

  // Keeps the descriptor of `handle` open, and with it the lock taken on it, until released.
  void hold(int handle, bool held);
  bool held(int handle) const { return files_[handle].held; }

  const std::string& name(int handle) const { return files_[handle].name; }
  // Whether it is a regular file, as its last open found.
  bool regular(int handle) const { return files_[handle].regular; }

  // The files closed to make room whose close failed, since the last call.
  bool has_eviction_failures() const { return !eviction_failures_.empty(); }
  std::vector<std::pair<int, Errno>> take_eviction_failures() {
    return std::exchange(eviction_failures_, {});
  }

 private:
  struct File {
    std::string name;
    bool pinned;
    UniqueFd fd;
    bool regular = false;
    bool held = false;
    std::uint64_t last_use = 0;
    std::size_t open_at = 0;  // its place in open_, while it is there
  };

  Result<int> open_descriptor(File& file, bool first_open);
  void evict_least_recent();
  void join_open_set(int handle);
  void leave_open_set(int handle);

  FileCalls& calls_;
  std::vector<File> files_;  // indexed by handle
  std::vector<int> open_;    // handles of the files with a descriptor, neither pinned nor held
  std::size_t max_open_;
  std::uint64_t clock_ = 0;
  std::vector<std::pair<int, Errno>> eviction_failures_;
};

}  // namespace vorpalog
