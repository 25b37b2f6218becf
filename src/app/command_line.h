// The command line: its options, its positional arguments, and the texts a user may ask for in
// place of a run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorpalog {

struct RunOptions {
  std::string input_name = "vorpa.log";
  std::int32_t Max_Clients = 10;  // named as the usage text names them
  std::int32_t Max_Servers = 10;
  // Entered in this order before any output file is opened (-C, --directory); the input's name
  // is still taken from where the command started.
  std::vector<std::string> directories;
  // Go on where the last run over this log stopped, and save where this one stops (--resume),
  // in this file of the output folder (--state).
  bool resume = false;
  std::string state_name = "vorpalog.state";
  bool state_named = false;
  // After the log's end, wait for more, as it grows and is rotated (--follow).
  bool follow = false;
  // The folder rotation moves the log's generations to, when not the log's own (--rotated-in);
  // taken from where the command started.
  std::string rotated_in;
  // Only the problems on the console (--quiet, -q): no banner, no "Working...Done.".
  bool quiet = false;
  // The line counts at the end whatever the console is (--summary), not only on a terminal.
  bool summary = false;
};

struct CommandLine {
  enum class Ask {
    run,
    help,
    version,
    unknown_option,     // `argument` names no option and no file
    missing_directory,  // `argument` is -C or --directory, with nothing after it
    missing_state,      // `argument` is --state, with nothing after it
    state_alone,        // --state without --resume
    standard_input,     // `argument`, --resume or --follow, with standard input, which has neither
  };
  Ask ask = Ask::run;
  RunOptions options;
  std::string argument;
};

// Whether a file, folder or link of that name exists, seen from where the command started.
bool names_existing_file(const char* name);

// "NONE" in any letter case (only A to Z fold), or "-": standard input.
bool names_standard_input(std::string_view name);

// Reads the arguments after the program name. Positional arguments keep their old meaning: the
// input, Max_Clients and Max_Servers, each read with the integer rule (no integer keeps the
// default); more are ignored. "-h", "--help" or "--version" as the sole argument asks for that
// text. Beside them, until "--":
//   -C DIR, -CDIR, --directory=DIR, --directory DIR   the split logs go into DIR
//   --resume, --state=FILE, --state FILE               go on from the state in FILE
//   --follow                                           wait for the log to grow
//   --rotated-in DIR, --rotated-in=DIR                 rotated generations are in DIR
//   -q, --quiet                                        print only the problems
//   --summary                                          the line counts at the end, anywhere
//   -h, --help, --version                             as above
// An argument that starts with "-" is still positional when it is "-" (standard input, as
// NONE), an integer (a negative maximum), or the name of an existing file (`exists`), so that
// every command that read such a file still does; "--" alone is never a file's name. Any other
// is an unknown option.
CommandLine parse_command_line(std::span<const char* const> arguments,
                               bool (*exists)(const char* name) = names_existing_file);

}  // namespace vorpalog
