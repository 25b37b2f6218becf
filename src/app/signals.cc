#include "app/signals.h"

#include <signal.h>
#include <unistd.h>

namespace vorpalog {
namespace {

volatile std::sig_atomic_t received = 0;
// The signals whose default ends a process and that are sent to end a job: by a terminal, a
// supervisor, `timeout -s`, a CPU time limit. Each would otherwise kill the run inside a line.
constexpr int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGALRM,
                                SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU};

volatile std::sig_atomic_t hung_up = 0;
volatile std::sig_atomic_t hang_up_count = 0;

extern "C" void record_stop(int signal) {
  if (received == 0) received = signal;
}

extern "C" void record_hang_up(int) {
  hung_up = 1;
  // Wraps within what a sig_atomic_t holds: only a change is looked for.
  hang_up_count = hang_up_count == 0x7fffffff ? 0 : hang_up_count + 1;
}

}  // namespace

void catch_signals() {
  struct sigaction stop {};
  stop.sa_handler = record_stop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no SA_RESTART: a read waiting on a pipe must return
  for (const int signal : kStopSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &stop, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void reopen_on_hang_up() {
  struct sigaction previous {};
  if (::sigaction(SIGHUP, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
  struct sigaction reopen {};
  reopen.sa_handler = record_hang_up;
  sigemptyset(&reopen.sa_mask);
  reopen.sa_flags = 0;
  ::sigaction(SIGHUP, &reopen, nullptr);
}

bool take_hang_up() {
  if (hung_up == 0) return false;
  hung_up = 0;
  return true;
}

const volatile std::sig_atomic_t& hang_ups() {
  return hang_up_count;
}

const volatile std::sig_atomic_t& stop_signal() {
  return received;
}

Stop stop_request() {
  Stop stop{&received};
  sigemptyset(&stop.signals);
  for (const int signal : kStopSignals)
    sigaddset(&stop.signals, signal);
  return stop;
}

void end_by_signal(int signal) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached for the signals handled here
}

}  // namespace vorpalog
