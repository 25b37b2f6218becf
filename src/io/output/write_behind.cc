#include "io/output/write_behind.h"

#include <signal.h>

#include <cassert>
#include <system_error>
#include <utility>

namespace vorpalog {

WriteBehind::~WriteBehind() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Each file's entries come after one of room for a line break.
void WriteBehind::fit(std::size_t chunks) {
  assert(!busy() && logs_.empty() && "no entries in use");
  if (iov_.size() < 2 * chunks) iov_.resize(2 * chunks);
}

void WriteBehind::add(int log, WriteOutJob job, ChunkChain& chain) {
  assert(!busy() && "one batch at a time");
  assert(entries_ + 1 + chain.chunks() <= iov_.size() && "entries within the room made by fit");
  iovec* iov = iov_.data() + entries_;
  const int count = 1 + chain.iovecs(iov + 1);
  job.regular = true;
  job.iov = iov;
  job.count = count;
  jobs_.push_back(job);
  logs_.push_back(log);
  entries_ += static_cast<std::size_t>(count);
  chunks_ += chain.chunks();
}

void WriteBehind::drop() {
  logs_.clear();
  jobs_.clear();
  entries_ = chunks_ = 0;
}

void WriteBehind::start() {
  assert(!busy() && "one batch at a time");
  if (logs_.empty()) return;
  running_ = std::exchange(logs_, {});
  running_chunks_ = std::exchange(chunks_, 0);
  entries_ = 0;
  if (!thread_.joinable() && !alone_) {
    // Signals are for the routing thread: a stop must end its waits (for input, for a lock, for a
    // FIFO that takes no more), which alone let the stop signals in.
    sigset_t all{};
    sigset_t previous{};
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread_ = std::thread(&WriteBehind::work, this);
    } catch (const std::system_error&) {
      alone_ = true;  // no thread to be had: the writes are made here, at once
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  busy_ = true;
  if (alone_) {
    running_jobs_ = std::exchange(jobs_, {});
    write_in_order();
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    running_jobs_ = std::exchange(jobs_, {});
    pending_ = true;
  }
  changed_.notify_all();
}

WriteBehind::Done WriteBehind::wait() {
  if (!busy_) return {};
  if (!alone_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
  }
  busy_ = false;
  Done done = std::exchange(done_, {});
  done.logs = std::exchange(running_, {});
  assert(done.written <= done.logs.size() && "no more written than sent");
  if (done.written < done.logs.size() && !done.stopped_at.lock_held) failed_ = true;
  running_chunks_ = 0;
  return done;
}

// Runs on the thread, or at once when there is none; the owner waits before it looks.
void WriteBehind::write_in_order() {
  Done done;
  for (const WriteOutJob& job : running_jobs_) {
    const WriteOutcome outcome = write_out_file(job, nullptr, calls_);
    if (outcome.lock_held || outcome.error != 0) {
      done.stopped_at = outcome;
      break;
    }
    done.ends.push_back(outcome.end);
    ++done.written;
  }
  done_ = std::move(done);
}

void WriteBehind::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || quit_; });
    if (!pending_) return;
    lock.unlock();
    write_in_order();
    lock.lock();
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace vorpalog
