// The files whose lock a run keeps past a write-out, and the order in which runs take locks.
#pragma once

#include <cassert>
#include <cstddef>
#include <vector>

#include "io/result.h"
#include "io/unique_fd.h"
#include "io/wait.h"

namespace vorpalog {

// A file that holds the written start of a line whose end is still to come keeps its lock (and
// its descriptor) until the line is whole or cut back, so that no other run writes in between.
//
// Runs in one folder take locks in one order, so that none waits on another for ever: the
// folder's lock comes before any file's lock that is kept past a write-out, and is held while
// any such lock is. A run that keeps no file's lock holds a file's lock only for the length of a
// write-out, in which it waits for nothing else; so a run that waits for a lock while keeping
// another holds the folder's, and no two runs can do so at once.
class LineStarts {
 public:
  // Called before a write-out that may leave a line's start in its file: takes the folder's lock
  // unless it is held. EINTR once a stop ends the wait. A folder that cannot be opened or locked
  // (a file system without locks) is gone on without, as files are.
  Errno before_keeping(StopGrace& grace);

  // The file `log` keeps its lock from now on.
  void keep(int log);
  // The file `log` let go of its lock, or never kept it; the folder's goes with the last one.
  // Most write-outs keep nothing: that case costs a look at two values.
  void let_go(int log) {
    if (folder_held_ || keeps(log)) forget(log);
  }

  bool keeps(int log) const { return static_cast<std::size_t>(log) < kept_.size() && kept_[log]; }
  // The files that keep their lock.
  std::vector<int> kept() const;
  bool folder_held() const { return folder_held_; }

 private:
  void forget(int log);

  std::vector<bool> kept_;  // indexed by handle
  std::size_t count_ = 0;
  UniqueFd folder_;
  bool folder_held_ = false;
};

}  // namespace vorpalog
