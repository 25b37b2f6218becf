// Waiting on a descriptor, or for a while, without ever missing a stop signal.
#pragma once

#include <signal.h>

#include <chrono>
#include <csignal>
#include <optional>

namespace vorpalog {

// A stop asked for by a signal: the flag that its handler sets, and the signals that set it.
struct Stop {
  const volatile std::sig_atomic_t* flag = nullptr;
  sigset_t signals{};

  bool asked() const { return flag != nullptr && *flag != 0; }
};

enum class Wait { ready, timed_out, stopped };

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `timeout_ms` passed (-1: no end) or
// a stop is asked. With `fd` -1 it only waits out the time. The stop signals are held back
// between the look at the flag and the wait, which alone lets them in: one that lands just
// before the wait still ends it at once. A descriptor in error or hung up counts as ready, so
// that the call that follows tells what it is.
Wait wait_for(int fd, short events, int timeout_ms, const Stop& stop);

// Waits as wait_for does until a stop is asked; from then on, what is still to be written gets
// kGrace more, counted from the first wait that saw the stop, and then every wait ends at once.
// So a reader that is only slow still gets its bytes, and a stuck one (a FIFO nobody reads, a
// console piped into a pager, a file another run keeps locked) holds the run no longer.
class StopGrace {
 public:
  static constexpr std::chrono::milliseconds kGrace{500};

  explicit StopGrace(const Stop& stop) : stop_(stop) {}

  // As wait_for; Wait::stopped once a stop was asked and the grace is over.
  Wait wait(int fd, short events, int timeout_ms);

 private:
  Stop stop_;
  std::optional<std::chrono::steady_clock::time_point> end_;
};

}  // namespace vorpalog
