/*
 * Waits on a descriptor so that a stop signal can cut the wait short; once StopGrace has seen a
 * stop, its later waits share one deadline, kGrace after that moment.
 */
#include "io/sys/wait.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <ctime>

namespace vorpalog {

Wait wait_for(int fd, short events, int timeout_ms, const Stop& stop) {
  if (timeout_ms == 0) {  // a look that never blocks needs no care for the signals
    if (stop.asked()) return Wait::stopped;
    pollfd watched{fd, events, 0};
    return ::poll(&watched, 1, 0) == 0 ? Wait::timed_out : Wait::ready;
  }
  // Blocked before stop.asked() is checked, a signal stays pending until ppoll swaps in the
  // caller's mask, so none slips in between check and sleep.
  sigset_t open{};
  ::pthread_sigmask(SIG_BLOCK, &stop.signals, &open);
  pollfd watched{fd, events, 0};
  timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  int ready = 0;
  while (!stop.asked()) {
    ready = ::ppoll(&watched, 1, timeout_ms < 0 ? nullptr : &timeout, &open);
    if (ready >= 0 || errno != EINTR) break;
  }
  const bool stopped = stop.asked();
  ::pthread_sigmask(SIG_SETMASK, &open, nullptr);
  if (stopped) return Wait::stopped;
  // A failed ppoll leaves -1, which counts as ready.
  return ready == 0 ? Wait::timed_out : Wait::ready;
}

Wait StopGrace::wait(int fd, short events, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  if (!end_) {
    const Wait wait = wait_for(fd, events, timeout_ms, stop_);
    if (wait != Wait::stopped) return wait;
    end_ = Clock::now() + kGrace;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()).count();
  const int slice = left <= 0        ? 0
                    : timeout_ms < 0 ? static_cast<int>(left)
                                     : std::min(timeout_ms, static_cast<int>(left));
  const Wait wait = wait_for(fd, events, slice, Stop{});  // the stop is known: only time counts
  // With 300 ms left, a timeout of 1000 is cut to 300 and running out means stopped; a timeout of
  // 100 gives timed_out.
  return wait == Wait::timed_out && slice == std::max<long long>(left, 0) ? Wait::stopped : wait;
}

}  // namespace vorpalog
