/*
 * Keeps two batches apart: one being put together, and one that runs. start() moves the first into
 * the second's place and hands its jobs to the writing thread; wait() collects the outcome and
 * frees the place for the next.
 */
#include "io/behind_batch.h"

#include <cassert>
#include <utility>

namespace vorpalog {

// Must come before the first add(): jobs hold pointers into `iov_`, which a resize would move.
void BehindBatch::fit(std::size_t chunks) {
  assert(!busy() && logs_.empty() && "no entries in use");
  if (iov_.size() < chunks) iov_.resize(chunks);
}

void BehindBatch::add(int log, int fd, ChunkChain& chain) {
  assert(!busy() && "one batch at a time");
  assert(chunks_ + chain.chunks() <= iov_.size() && "entries within the room made by fit");
  // Files share the array back to back: after a chain of 3 chunks, the next one's entries begin at
  // index 3.
  iovec* iov = iov_.data() + chunks_;
  const int count = chain.iovecs(iov);
  jobs_.push_back({fd, iov, count});
  logs_.push_back(log);
  chunks_ += static_cast<std::size_t>(count);
}

void BehindBatch::drop() {
  logs_.clear();
  jobs_.clear();
  chunks_ = 0;
}

void BehindBatch::start() {
  assert(!busy() && "one batch at a time");
  if (logs_.empty()) return;
  running_ = std::exchange(logs_, {});
  running_chunks_ = std::exchange(chunks_, 0);
  behind_.start(std::exchange(jobs_, {}));
}

BehindBatch::Done BehindBatch::wait() {
  Done done;
  if (!busy()) return done;
  const WriteBehind::Outcome outcome = behind_.wait();
  done.logs = std::exchange(running_, {});
  done.written = outcome.written;
  done.lock_held = outcome.lock_held;
  done.left_part = outcome.left_part;
  assert(done.written <= done.logs.size() && "no more written than sent");
  // A held lock is no failure. Once set, the flag stays set.
  if (done.written < done.logs.size() && !done.lock_held) failed_ = true;
  running_chunks_ = 0;
  return done;
}

}  // namespace vorpalog
