#include "io/write_behind.h"

#include <signal.h>

#include <system_error>
#include <utility>

#include "io/file_tail.h"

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

// What a plain write-out does under the lock, less its waits: a lock another run holds sends the
// job back to the caller, which waits for it where a stop can end the wait.
WriteBehind::Outcome WriteBehind::write_in_order(const std::vector<Job>& jobs) {
  Outcome outcome;
  for (const Job& job : jobs) {
    if (!lock_file_at_once(job.fd)) {
      outcome.lock_held = true;
      break;
    }
    const Written written = append_or_undo(job.fd, job.iov, job.count, nullptr, calls_);
    unlock_file(job.fd);
    if (written.error != 0) {
      outcome.error = written.error;
      outcome.left_part = written.left_part;
      break;
    }
    ++outcome.written;
  }
  return outcome;
}

void WriteBehind::start(std::vector<Job> jobs) {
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
    outcome_ = write_in_order(jobs);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    jobs_ = std::move(jobs);
    outcome_ = {};
    pending_ = true;
  }
  changed_.notify_all();
}

WriteBehind::Outcome WriteBehind::wait() {
  if (alone_) {
    busy_ = false;
    return std::move(outcome_);
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  busy_ = false;
  return std::move(outcome_);
}

void WriteBehind::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || quit_; });
    if (!pending_) return;
    const std::vector<Job> jobs = std::move(jobs_);
    lock.unlock();
    Outcome outcome = write_in_order(jobs);
    lock.lock();
    outcome_ = std::move(outcome);
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace vorpalog
