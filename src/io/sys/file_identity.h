// A file on disk by its device and inode, as the output files, the journal's records and the
// input are known: a name can be renamed away or lead elsewhere, the inode stays.
#pragma once

#include <sys/types.h>

namespace vorpalog {

// A file on disk, whatever name leads to it: two names of one file (a symlink, a hard link) are
// one file to write, or each would append after the other's end without knowing it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

}  // namespace vorpalog
