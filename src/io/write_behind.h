// Writing out on the second core while the next lines are read and routed.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "io/result.h"
#include "io/write_all.h"

namespace vorpalog {

// One thread that writes batches of buffers to regular files, in order, each as a write-out does
// under the file's lock: the lock taken, one append_or_undo, the lock let go.
// It never waits: it stops at the first file whose lock another run holds, and at the first
// write that fails (undone, as append_or_undo does). It only makes the system calls; every
// decision about the files stays with the caller, which must keep the descriptors open, the
// buffers untouched and `calls` unused until wait() returns.
class WriteBehind {
 public:
  struct Job {
    int fd;
    iovec* iov;  // also used as scratch
    int count;
  };
  struct Outcome {
    std::size_t written = 0;  // jobs done, in order; the next one, when not all were, was not
    Errno error = 0;          // of the write that failed, when one did
    bool lock_held = false;   // another run held the next file's lock: nothing failed
    bool left_part = false;   // the write that failed left part of its bytes in the file
  };

  explicit WriteBehind(FileCalls& calls) : calls_(calls) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Starts writing `jobs`; nothing may be in flight.
  void start(std::vector<Job> jobs);
  // Waits until the jobs started last are done.
  Outcome wait();
  bool busy() const { return busy_; }

 private:
  void work();
  Outcome write_in_order(const std::vector<Job>& jobs);

  FileCalls& calls_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;
  Outcome outcome_;
  bool busy_ = false;  // jobs started and not yet waited for; the caller's view
  bool pending_ = false;
  bool quit_ = false;
  bool alone_ = false;  // no thread could be started: start() writes at once
};

}  // namespace vorpalog
