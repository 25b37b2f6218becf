// Waiting on a descriptor, or for a while, without ever missing a stop signal.
#pragma once

#include <signal.h>

#include <csignal>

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

}  // namespace vorpalog
