#include "io/write_behind.h"

#include <signal.h>

#include <system_error>
#include <utility>

#include "io/write_all.h"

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

namespace {

WriteBehind::Outcome write_in_order(const std::vector<WriteBehind::Job>& jobs) {
  WriteBehind::Outcome outcome;
  for (const WriteBehind::Job& job : jobs) {
    outcome.error = append_or_undo(job.fd, job.iov, job.count);
    if (outcome.error != 0) break;
    ++outcome.written;
  }
  return outcome;
}

}  // namespace

void WriteBehind::start(std::vector<Job> jobs) {
  if (!thread_.joinable() && !alone_) {
    // Signals are for the thread that reads: a stop must interrupt its waiting read.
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
    return outcome_;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  busy_ = false;
  return outcome_;
}

void WriteBehind::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || quit_; });
    if (!pending_) return;
    const std::vector<Job> jobs = std::move(jobs_);
    lock.unlock();
    const Outcome outcome = write_in_order(jobs);
    lock.lock();
    outcome_ = outcome;
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace vorpalog
