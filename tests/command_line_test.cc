/*
 * Runs parse_command_line over a table of argument lists and compares each result with the values
 * its row expects. The parser gets `exists` as its file check, which answers from two fixed names
 * and a flag that the loop sets before each parse.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorpalog {
namespace {

// The callback receives only a name, so the current row's setting reaches it through this
// variable.
bool dash_c_exists = false;

// The files that exist where the command starts, as far as these cases are concerned.
bool exists(const char* name) {
  // As a view, == compares characters; on the bare pointers it would compare addresses.
  const std::string_view n = name;
  return n == "-x.log" || n == "--help" || (dash_c_exists && n == "-C");
}

// Rows fill these fields by position and leave out the tail, so a new field belongs at the end,
// with a default that suits existing rows.
struct Case {
  std::vector<const char*> args;
  CommandLine::Ask ask;
  std::string input = "vorpa.log";
  std::int32_t clients = 10;
  std::vector<std::string> directories = {};
  std::string argument = {};   // of an unknown option or a missing directory
  bool dash_c_exists = false;  // a file named -C exists
  std::string rotated_in = {};
  bool quiet = false;
  bool summary = false;
};

TEST(CommandLine, OptionsBesidePositionalArguments) {
  using Ask = CommandLine::Ask;
  // A directory option takes the next argument whatever it looks like: in "-C", "--", "in.log" the
  // directory is "--", and in.log is still the input.
  const Case cases[] = {
      {{}, Ask::run},
      {{"in.log", "-C", "out", "7"}, Ask::run, "in.log", 7, {"out"}},
      {{"-Cout", "--directory=a b", "--directory", "-x"},
       Ask::run,
       "vorpa.log",
       10,
       {"out", "a b", "-x"}},
      {{"--directory="}, Ask::run, "vorpa.log", 10, {""}},
      // Names and numbers that begin with a dash are not options.
      {{"-", "-5"}, Ask::run, "-", -5},
      {{"-x.log", "-0x10"}, Ask::run, "-x.log", -16},
      {{"--", "-y.log", "-C"}, Ask::run, "-y.log"},
      {{"-C", "--", "in.log"}, Ask::run, "in.log", 10, {"--"}},
      // An existing file wins over an option of its name, unless it stands alone.
      {{"--help", "3"}, Ask::run, "--help", 3},
      {{"-C", "out"}, Ask::run, "-C", 10, {}, {}, true},
      {{"--help"}, Ask::help},
      {{"in.log", "-h"}, Ask::help, "in.log"},
      {{"--version"}, Ask::version},
      {{"-v"}, Ask::unknown_option, "vorpa.log", 10, {}, "-v"},
      {{"in.log", "--directoryx"}, Ask::unknown_option, "in.log", 10, {}, "--directoryx"},
      {{"in.log", "-C"}, Ask::missing_directory, "in.log", 10, {}, "-C"},
      {{"in.log", "--directory"}, Ask::missing_directory, "in.log", 10, {}, "--directory"},
      {{"--rotated-in", "old", "in.log"}, Ask::run, "in.log", 10, {}, {}, false, "old"},
      {{"--rotated-in=/var/old", "in.log"}, Ask::run, "in.log", 10, {}, {}, false, "/var/old"},
      {{"in.log", "--rotated-in"}, Ask::missing_directory, "in.log", 10, {}, "--rotated-in"},
      {{"-q", "in.log", "--summary"}, Ask::run, "in.log", 10, {}, {}, false, {}, true, true},
      {{"in.log", "--quiet", "3"}, Ask::run, "in.log", 3, {}, {}, false, {}, true, false},
      {{"--summary", "--", "-q"}, Ask::run, "-q", 10, {}, {}, false, {}, false, true},
      {{"-qq"}, Ask::unknown_option, "vorpa.log", 10, {}, "-qq"},
      {{"--quiet=yes"}, Ask::unknown_option, "vorpa.log", 10, {}, "--quiet=yes"},
  };
  for (const Case& c : cases) {
    // Assigned for every row, so that a true does not carry over and turn a later "-C" into a file
    // name.
    dash_c_exists = c.dash_c_exists;
    const CommandLine line = parse_command_line(c.args, exists);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(line.ask, c.ask) << shown;
    EXPECT_EQ(line.argument, c.argument) << shown;
    // For help, version and errors only the request and its argument count; the input and clients
    // in those rows are not compared.
    if (c.ask != Ask::run) continue;
    EXPECT_EQ(line.options.input_name, c.input) << shown;
    EXPECT_EQ(line.options.Max_Clients, c.clients) << shown;
    // Order and empty names matter: "--directory=" must give one empty entry, not an empty list.
    EXPECT_EQ(line.options.directories, c.directories) << shown;
    EXPECT_EQ(line.options.rotated_in, c.rotated_in) << shown;
    EXPECT_EQ(line.options.quiet, c.quiet) << shown;
    EXPECT_EQ(line.options.summary, c.summary) << shown;
  }
}

}  // namespace
}  // namespace vorpalog
