// The batch of write-outs on the second thread, and what came of it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <vector>

#include "io/chunk_chain.h"
#include "io/write_all.h"
#include "io/write_behind.h"

namespace vorpalog {

// A batch is put together file by file (add), then started whole (start) or dropped (drop): what
// it holds is only committed once it runs. While it runs, its descriptors must stay open, its
// chunks untouched and the file calls unused; busy() tells the owner, which checks it before any
// of them.
class BehindBatch {
 public:
  explicit BehindBatch(FileCalls& calls) : behind_(calls) {}

  // Room for the entries of every chunk of a pool of `chunks`.
  void fit(std::size_t chunks);

  // Adds the file `log`, whose chain is written to `fd`, to the batch being put together.
  void add(int log, int fd, ChunkChain& chain);
  std::size_t size() const { return logs_.size(); }
  int fd(std::size_t i) const { return jobs_[i].fd; }
  void drop();

  // Starts the batch put together; the caller has moved each file's chain aside, untouched until
  // wait() returns.
  void start();
  bool busy() const { return behind_.busy(); }
  // Chunks in the batch that runs.
  std::size_t chunks() const { return running_chunks_; }
  // A write there failed: from then on, everything is written on the routing thread.
  bool failed() const { return failed_; }

  struct Done {
    std::vector<int> logs;  // in the order written
    std::size_t written = 0;
    bool lock_held = false;  // another run held the lock of logs[written]: nothing failed
    bool left_part = false;  // the write of logs[written] failed and left part of it in the file
  };
  // Waits for the batch that runs.
  Done wait();

 private:
  std::vector<iovec> iov_;
  std::vector<int> logs_;
  std::vector<WriteBehind::Job> jobs_;
  std::size_t chunks_ = 0;
  std::vector<int> running_;
  std::size_t running_chunks_ = 0;
  bool failed_ = false;
  // Last, so that its thread is joined before the buffers it writes from go.
  WriteBehind behind_;
};

}  // namespace vorpalog
