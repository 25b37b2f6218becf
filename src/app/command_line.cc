#include "app/command_line.h"

#include <sys/stat.h>

#include "routing/parse.h"

namespace vorpalog {
namespace {

constexpr std::string_view kShortDirectory = "-C";
constexpr std::string_view kLongDirectory = "--directory";

CommandLine::Ask text_asked(std::string_view argument) {
  if (argument == "--help" || argument == "-h") return CommandLine::Ask::help;
  if (argument == "--version") return CommandLine::Ask::version;
  return CommandLine::Ask::run;
}

// "--" always ends the options; a file of that name is read as ./--.
bool is_option(std::string_view argument, bool (*exists)(const char*)) {
  return argument == "--" || (argument.size() > 1 && argument[0] == '-' && !parse_int(argument) &&
                              !exists(argument.data()));
}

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
      line.options.directories.emplace_back(arguments[++i]);
    } else if (argument.starts_with(kShortDirectory)) {
      line.options.directories.emplace_back(argument.substr(kShortDirectory.size()));
    } else if (argument.starts_with(kLongDirectory) && argument[kLongDirectory.size()] == '=') {
      line.options.directories.emplace_back(argument.substr(kLongDirectory.size() + 1));
    } else if (const CommandLine::Ask ask = text_asked(argument); ask != CommandLine::Ask::run) {
      line.ask = ask;
      return line;
    } else {
      line.ask = CommandLine::Ask::unknown_option;
      line.argument = argument;
      return line;
    }
  }
  return line;
}

}  // namespace vorpalog
