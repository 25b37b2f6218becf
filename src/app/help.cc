/*
 * Holds the help and version texts, put together at compile time, and picks one of them when the
 * sole argument asks for it.
 */
#include "app/help.h"

namespace vorpalog {
namespace {

#ifndef VORPALOG_VERSION
#error "the build defines VORPALOG_VERSION"
#endif

// At most 80 columns a line, so that it reads whole in a terminal of the usual size.
constexpr std::string_view kHelp =
    "Vorpa 0.9.3 LOGFile Splitter v" VORPALOG_VERSION
    ", written by the vorpalog developers\n"
    "\n"
    "Usage: vorpalog [<Vorpa.Log> [<Max_Clients> [<Max_Servers>]]]\n"
    "       vorpalog --help | -h | --version\n"
    "Defaults: <Vorpa.Log> = vorpa.log, <Max_Clients> = 10, <Max_Servers> = 10\n"
    "\n"
    "Splits the interleaved log of the Vorpa 0.9.3 mailer into one log per client\n"
    "task, one per server task and a main log, in the current directory.\n"
    "\n"
    "  <Vorpa.Log>    the log to read; NONE, in any letter case, reads standard input\n"
    "  <Max_Clients>  the highest client task number kept apart\n"
    "  <Max_Servers>  the highest server task number kept apart\n"
    "  -h, --help     print this help and exit; only as the sole argument\n"
    "  --version      print the version and exit; only as the sole argument\n"
    "\n"
    "Files, in the current directory, appended to and created when missing:\n"
    "  vorpac<N>.log  the lines of client task N\n"
    "  vorpas<N>.log  the lines of server task N\n"
    "  vorpam.log     every other line that holds both a [ and a ]\n"
    "\n"
    "Exit status:\n"
    "  0      every line was written\n"
    "  1      a write failed, or the input could not be read to its end\n"
    "  255    the input or vorpam.log could not be opened, or memory ran out\n"
    "  128+N  stopped by signal N; on SIGINT, SIGTERM or SIGHUP after writing out\n"
    "         every line read so far\n"
    "\n"
    "The manual: man vorpalog (in the source tree: man -l docs/vorpalog.1)\n";

// VORPALOG_VERSION has to be a string literal, since it is joined to its neighbours by standing
// next to them; a bare number would not compile.
constexpr std::string_view kVersion = "vorpalog " VORPALOG_VERSION
                                      "\n"
                                      "Written by the vorpalog developers.\n";

}  // namespace

// Returns a view of a constant text that lives as long as the program, so the caller may keep it
// and has nothing to free. No value means that no text was asked for.
std::optional<std::string_view> requested_text(std::span<const char* const> arguments) {
  // Checked before arguments[0] is read, which an empty span does not have. With two or more
  // arguments, as in "--help a.log", no text is given either.
  if (arguments.size() != 1) return std::nullopt;
  const std::string_view argument = arguments[0];
  // The match is exact and minds letter case: "--Help" and "--help=x" both fall through to no
  // value.
  if (argument == "--help" || argument == "-h") return kHelp;
  if (argument == "--version") return kVersion;
  return std::nullopt;
}

}  // namespace vorpalog
