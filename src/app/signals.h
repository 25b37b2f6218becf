// The signals the run handles itself.
#pragma once

#include <csignal>

#include "io/sys/wait.h"

namespace vorpalog {

// SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM and SIGXCPU only record that
// the run is to stop, so that it can stop between lines with every file written out and closed;
// a blocked read returns at once (a follower takes SIGHUP otherwise: reopen_on_hang_up). A
// signal the tool was started with ignored stays ignored
// (nohup keeps working). SIGPIPE and SIGXFSZ are
// ignored: a console that went away must not end the run, and a file that reached its size
// limit is a failed write like any other.
void catch_signals();

// From now on SIGHUP asks for the output files to be opened again by name, as a follower's
// outputs are rotated under it, instead of stopping the run; unless it was ignored from the start.
void reopen_on_hang_up();

// Whether a SIGHUP came since the last call.
bool take_hang_up();

// How many SIGHUPs came (wrapping), as the output files take their requests to reopen.
const volatile std::sig_atomic_t& hang_ups();

// The first stop signal received, 0 while there was none.
const volatile std::sig_atomic_t& stop_signal();

// The stop as the io layer waits on it: the flag above and the signals that set it.
Stop stop_request();

// Ends the process by `signal` with its default action, so that the parent sees it.
[[noreturn]] void end_by_signal(int signal);

}  // namespace vorpalog
