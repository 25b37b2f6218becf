// The command line and the whole run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorpalog {

struct RunOptions {
  std::string input_name = "vorpa.log";
  std::int32_t Max_Clients = 10;  // named as the usage text names them
  std::int32_t Max_Servers = 10;
};

// Fills the options from the arguments after the program name. An argument that holds no
// integer leaves its default; arguments after the third are ignored.
RunOptions parse_arguments(std::span<const char* const> arguments);

// Runs the tool over the arguments after the program name; returns the exit status: 0 after a
// complete run, 1 when a write failed or the input could not be read to its end, 255 when the
// input or the main log cannot be opened or memory runs out. A stop signal ends the process by
// that signal once every file is written out and closed.
int run(std::span<const char* const> arguments);

}  // namespace vorpalog
