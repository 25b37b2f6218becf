// The batch of write-outs on the second core, made while the next lines are read and routed.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "io/output/chunk_chain.h"
#include "io/output/file_write_out.h"
#include "io/sys/result.h"
#include "io/sys/write_all.h"

namespace vorpalog {

// A batch is put together file by file (add), then started whole (start) or dropped (drop): what
// it holds is committed only once it runs. Its thread writes the files in order, each as a
// write-out does (write_out_file), but it never waits: it stops at the first file whose lock
// another run holds, and at the first write that fails. It makes only the calls; every decision
// stays with the owner, which must keep the descriptors open, the chains untouched and the file
// calls unused until wait() returns (busy() tells it).
class WriteBehind {
 public:
  explicit WriteBehind(FileCalls& calls) : calls_(calls) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Room for the entries of every chunk of a pool of `chunks`.
  void fit(std::size_t chunks);

  // Adds the file `log`, whose `chain` goes as `job` says (its descriptor, a regular file this
  // run left at its end, its journal); its entries are made here.
  void add(int log, WriteOutJob job, ChunkChain& chain);
  std::size_t size() const { return logs_.size(); }
  // The job of the batch's `i`-th file, until it starts.
  WriteOutJob& job(std::size_t i) { return jobs_[i]; }
  int fd(std::size_t i) const { return jobs_[i].fd; }
  void drop();

  // Starts the batch put together; the caller has moved each file's chain aside.
  void start();
  bool busy() const { return busy_; }
  // Chunks in the batch that runs.
  std::size_t chunks() const { return running_chunks_; }
  // A write there failed: from then on, everything is written on the routing thread.
  bool failed() const { return failed_; }

  struct Done {
    std::vector<int> logs;            // in the order written
    std::vector<std::uint64_t> ends;  // where each written file ends now
    std::size_t written = 0;
    WriteOutcome stopped_at;  // of logs[written], when not all were written
  };
  // Waits for the batch that runs.
  Done wait();

 private:
  void work();
  void write_in_order();

  FileCalls& calls_;
  std::vector<iovec> iov_;
  std::size_t entries_ = 0;  // of iov_, in the batch being put together
  std::vector<int> logs_;
  std::vector<WriteOutJob> jobs_;
  std::size_t chunks_ = 0;
  std::vector<int> running_;
  std::size_t running_chunks_ = 0;
  bool failed_ = false;
  bool busy_ = false;  // started and not yet waited for; the owner's view

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WriteOutJob> running_jobs_;
  Done done_;
  bool pending_ = false;
  bool quit_ = false;
  bool alone_ = false;  // no thread could be started: start() writes at once
};

}  // namespace vorpalog
