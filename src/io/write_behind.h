// Writing out on the second core while the next lines are read and routed.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "io/result.h"

namespace vorpalog {

// One thread that writes batches of buffers, each to its descriptor with append_or_undo, in
// order, and stops at the first write that fails (undone, as append_or_undo does). It only ever
// makes the system calls: every decision about the files stays with the caller, which must keep
// the descriptors open and the buffers untouched until wait() returns.
class WriteBehind {
 public:
  struct Job {
    int fd;
    iovec* iov;  // also used as scratch
    int count;
  };
  struct Outcome {
    std::size_t written = 0;  // jobs done, in order; the next one failed when not all were
    Errno error = 0;
  };

  WriteBehind() = default;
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
