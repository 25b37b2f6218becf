/*
 * Turns the program's arguments into a CommandLine: either the options of a run or the reason
 * there is none. One pass goes from left to right, and is_option decides for each argument whether
 * it is read as an option or handed to take_positional, which fills the next positional field. A
 * request for a text or a malformed option ends the pass at once, so what stands after it is not
 * read. Rules that join several options are checked after the pass, when their order no longer
 * matters.
 */
#include "app/command_line.h"

#include <sys/stat.h>

#include <algorithm>

#include "routing/parse.h"

namespace vorpalog {
namespace {

constexpr std::string_view kShortDirectory = "-C";
constexpr std::string_view kLongDirectory = "--directory";
constexpr std::string_view kState = "--state";
constexpr std::string_view kRotatedIn = "--rotated-in";

CommandLine::Ask text_asked(std::string_view argument) {
  if (argument == "--help" || argument == "-h") return CommandLine::Ask::help;
  if (argument == "--version") return CommandLine::Ask::version;
  return CommandLine::Ask::run;
}

// "--" always ends the options; a file of that name is read as ./--.
bool is_option(std::string_view argument, bool (*exists)(const char*)) {
  // The file system is asked last, only about an argument that begins with a dash, is longer than
  // the dash and is no integer. Passing data() as a C string relies on the view covering a whole
  // argument up to its terminating zero, so a substring must not be given here.
  return argument == "--" || (argument.size() > 1 && argument[0] == '-' && !parse_int(argument) &&
                              !exists(argument.data()));
}

// The caller keeps the count in `taken`, so options may stand between positionals. With "a.log x
// 5", x is no integer and leaves 10 clients, while 5 still sets the servers.
void take_positional(RunOptions& options, std::size_t& taken, std::string_view argument) {
  switch (taken++) {
    case 0:
      options.input_name = argument;
      break;
    case 1:
      options.Max_Clients = parse_int(argument).value_or(10);
      break;
    case 2:
      options.Max_Servers = parse_int(argument).value_or(10);
      break;
    default:
      break;  // ignored, as they always were
  }
}

}  // namespace

bool names_existing_file(const char* name) {
  struct stat st {};
  // lstat does not follow a link, so a link whose target is gone counts as existing too.
  return ::lstat(name, &st) == 0;
}

CommandLine parse_command_line(std::span<const char* const> arguments,
                               bool (*exists)(const char* name)) {
  CommandLine line;
  if (arguments.size() == 1) {
    // As the sole argument it asks for the text even when a file has that name, as it always
    // did; such a file is read as ./--help.
    line.ask = text_asked(arguments[0]);
    if (line.ask != CommandLine::Ask::run) return line;
  }
  std::size_t taken = 0;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (options_ended || !is_option(argument, exists)) {
      take_positional(line.options, taken, argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
    } else if (argument == kShortDirectory || argument == kLongDirectory) {
      if (i + 1 == arguments.size()) {
        line.ask = CommandLine::Ask::missing_directory;
        line.argument = argument;
        return line;
      }
      // The next argument is taken as it is, even when it looks like an option: "-C --resume"
      // names a folder called --resume. Folders add up, whereas a repeated --state or --rotated-in
      // keeps the last value.
      line.options.directories.emplace_back(arguments[++i]);
    } else if (argument.starts_with(kShortDirectory)) {
      line.options.directories.emplace_back(argument.substr(kShortDirectory.size()));
    } else if (argument.starts_with(kLongDirectory) && argument[kLongDirectory.size()] == '=') {
      // The index stays inside the argument because the bare option was matched above, so one that
      // gets here is longer than the name.
      line.options.directories.emplace_back(argument.substr(kLongDirectory.size() + 1));
    } else if (argument == "--resume") {
      line.options.resume = true;
    } else if (argument == "--follow") {
      line.options.follow = true;
    } else if (argument == "--quiet" || argument == "-q") {
      line.options.quiet = true;
    } else if (argument == "--summary") {
      line.options.summary = true;
    } else if (argument == kState) {
      if (i + 1 == arguments.size()) {
        line.ask = CommandLine::Ask::missing_state;
        line.argument = argument;
        return line;
      }
      line.options.state_name = arguments[++i];
      line.options.state_named = true;
    } else if (argument.starts_with(kState) && argument[kState.size()] == '=') {
      line.options.state_name = argument.substr(kState.size() + 1);
      line.options.state_named = true;
    } else if (argument == kRotatedIn) {
      if (i + 1 == arguments.size()) {
        line.ask = CommandLine::Ask::missing_directory;
        line.argument = argument;
        return line;
      }
      line.options.rotated_in = arguments[++i];
    } else if (argument.starts_with(kRotatedIn) && argument[kRotatedIn.size()] == '=') {
      line.options.rotated_in = argument.substr(kRotatedIn.size() + 1);
    } else if (const CommandLine::Ask ask = text_asked(argument); ask != CommandLine::Ask::run) {
      line.ask = ask;
      return line;
    } else {
      line.ask = CommandLine::Ask::unknown_option;
      line.argument = argument;
      return line;
    }
  }
  // Standard input has no name to find it again by, nor a size to wait beyond.
  const bool from_standard_input = names_standard_input(line.options.input_name);
  // Checked first, so --state without --resume is what gets told even when --follow meets standard
  // input as well.
  if (line.options.state_named && !line.options.resume) {
    line.ask = CommandLine::Ask::state_alone;
  } else if (from_standard_input && (line.options.resume || line.options.follow)) {
    line.ask = CommandLine::Ask::standard_input;
    line.argument = line.options.resume ? "--resume" : "--follow";
  }
  return line;
}

bool names_standard_input(std::string_view name) {
  constexpr std::string_view kNone = "none";
  if (name == "-") return true;
  // The lengths are compared first because std::equal takes its length from `name` alone and would
  // read past the end of kNone for a longer one.
  return name.size() == kNone.size() &&
         std::equal(name.begin(), name.end(), kNone.begin(), [](char c, char k) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == k;
         });
}

}  // namespace vorpalog
