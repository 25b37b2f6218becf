// The command line and the whole run.
#pragma once

#include <span>

#include "io/sys/write_all.h"

namespace vorpalog {

// Runs the tool over the arguments after the program name; returns the exit status: 0 after a
// complete run, 1 when a write failed or the input could not be read to its end, 2 for an
// unknown option, 255 when the input, the directory or the main log cannot be opened or memory
// runs out. A stop signal that comes before the input's end ends the process by that signal,
// once every file is written out and closed.
int run(std::span<const char* const> arguments);
// As run, its output files changed through `calls`: a test makes writes fail, or stops the
// process in the middle of one.
int run(std::span<const char* const> arguments, FileCalls& calls);

}  // namespace vorpalog
