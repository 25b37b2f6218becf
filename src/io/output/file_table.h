// The output files of a run by handle: opening them, one record per file on disk, and their
// descriptors kept within the process's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/output/output_file.h"
#include "io/sys/result.h"
#include "io/sys/write_all.h"

namespace vorpalog {

// Raises the soft limit on descriptors to the hard one, as servers do, so that a log over
// thousands of tasks keeps their files open.
void use_all_descriptors();

// Every file is opened for appending and created when missing; its first open in the run also
// drops a final 0x1A. Only a regular file is opened for reading too (for that 0x1A, and to find
// where its last line ends); anything else is opened for writing only and without blocking, so
// that the run is never the reader of its own FIFO: a FIFO without a reader cannot be opened
// (ENXIO), and a write that would block waits where a stop can end it. A pinned file keeps its
// descriptor; the others share a least-recently-used set below the descriptor limit, reopened
// when needed again. When the set is full, or the system runs out of descriptors anyway, the
// least recent eighth is closed and the open tried again. No descriptor is closed while a
// write-out of its file is in flight.
class FileTable {
 public:
  // Closes through `calls`.
  explicit FileTable(FileCalls& calls = FileCalls::system());

  // Opens `name` for the first time in the run; returns its handle, numbered from 0 in the order
  // of the files that opened. A name that leads to a file opened already gets that file's handle.
  Result<int> open(std::string name, bool pinned);

  // The descriptor of `handle`, opened again when it was closed to make room.
  Result<int> get(int handle);

  // Closes the descriptor of `handle`, when it has one. A close can report a write that the
  // system had deferred.
  Errno close(int handle);

  OutputFile& operator[](int handle) { return files_[static_cast<std::size_t>(handle)]; }
  const OutputFile& operator[](int handle) const {
    return files_[static_cast<std::size_t>(handle)];
  }
  std::size_t size() const { return files_.size(); }
  auto begin() const { return files_.begin(); }
  auto end() const { return files_.end(); }

  // Whether the name of `handle` still leads to the file its descriptor holds: false when it was
  // renamed or removed (a rotation by rename), or leads to another file. One stat; a name that
  // cannot be looked at for another reason counts as leading there.
  bool still_named(int handle) const;

  // Whether a file opened so far is `identity`.
  bool holds(const FileIdentity& identity) const { return by_identity_.contains(identity); }

  // The descriptor `handle` has now, -1 when it has none; opens nothing.
  int current(int handle) const { return (*this)[handle].descriptor.fd.get(); }
  // Whether it is a regular file, as its last open found.
  bool regular(int handle) const { return (*this)[handle].descriptor.regular; }

  // The files closed to make room whose close failed, since the last call.
  bool has_eviction_failures() const { return !eviction_failures_.empty(); }
  std::vector<std::pair<int, Errno>> take_eviction_failures() {
    return std::exchange(eviction_failures_, {});
  }

 private:
  Result<int> open_descriptor(OutputFile& file, bool first_open);
  void evict_least_recent();
  void join_open_set(int handle);
  void leave_open_set(int handle);

  FileCalls& calls_;
  std::vector<OutputFile> files_;  // indexed by handle
  struct IdentityHash {
    std::size_t operator()(const FileIdentity& id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 31 +
                                        static_cast<std::uint64_t>(id.device));
    }
  };
  std::unordered_map<FileIdentity, int, IdentityHash> by_identity_;
  std::vector<int> open_;  // handles of the files with a descriptor, but pinned ones
  std::size_t max_open_;
  std::uint64_t clock_ = 0;
  std::vector<std::pair<int, Errno>> eviction_failures_;
};

}  // namespace vorpalog
