#include "app/run.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "app/help.h"
#include "app/progress.h"
#include "app/signals.h"
#include "app/summary.h"
#include "io/console.h"
#include "io/input.h"
#include "io/line_reader.h"
#include "io/output_files.h"
#include "io/write_all.h"
#include "routing/line_router.h"
#include "routing/parse.h"

namespace vorpalog {
namespace {

constexpr std::string_view kBanner =
    "\nVorpa 0.9.3 LOGFile Splitter v0.91, written by the vorpalog developers\n"
    "\nOnly tested with loglevel = 5!\n";
constexpr std::string_view kUsage =
    "\nCall: VorpaLog <Vorpa.Log> <Max_Clients> <Max_Servers>\n"
    "\nDefaults: <Vorpa.Log>   = VORPA.LOG"
    "\n          <Max_Clients> = 10"
    "\n          <Max_Servers> = 10\n";
constexpr std::string_view kMainLogName = "vorpam.log";
constexpr std::string_view kOutOfMemory = "vorpalog: out of memory\n";
constexpr int kFailure = 255;
constexpr int kIncomplete = 1;  // the run went through, but a write failed or a read did

// "NONE" in any letter case; only A to Z fold.
bool names_standard_input(std::string_view name) {
  constexpr std::string_view kNone = "none";
  return name.size() == kNone.size() &&
         std::equal(name.begin(), name.end(), kNone.begin(), [](char c, char k) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == k;
         });
}

std::string cannot_open(std::string_view name) {
  return "\nCan't open " + std::string(name) + " in current directory.";
}

// Printed when the failure is found, which may be at a later write-out than the line that
// went wrong: files are written in blocks.
void report_new_failures(OutputFiles& files, Console& console) {
  for (const OutputFiles::WriteFailure& failure : files.take_new_failures()) {
    console.print("\nCannot write to " + failure.name + ": " + std::strerror(failure.error) + "!");
  }
}

// A closed standard stream would hand its number to the next file opened: an output file would
// then take console text, or be read as the input. /dev/null stands in for it.
void fill_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);  // the lowest free number
    }
  }
}

int split(const RunOptions& options, Console& console) {
  // All the memory the run needs up front, so that running out of it leaves no file behind.
  OutputFiles files(console);
  LineRouter router(slot_count(options.Max_Clients), slot_count(options.Max_Servers), files);
  const auto read_buffer = std::make_unique_for_overwrite<char[]>(LineReader::kBufferBytes);

  std::optional<Input> input;
  if (names_standard_input(options.input_name)) {
    console.print("\nReading from stdin.\n");
    input = standard_input();
  } else if (!(input = open_named_input(options.input_name))) {
    console.print(cannot_open(options.input_name));
    return kFailure;
  }
  const int main_log = files.open_main_log(std::string(kMainLogName));
  if (main_log < 0) {
    console.print(cannot_open(kMainLogName));
    return kFailure;
  }
  console.print("\nWorking...");

  input->source.stop = &stop_signal();
  LineReader reader(input->source, {read_buffer.get(), LineReader::kBufferBytes});
  std::optional<ProgressLine> progress;
  if (console.is_terminal()) {
    progress.emplace(console, input->source);
    reader.observe_reads(progress->observer());
  }
  for (LineView line; reader.next(line);) {
    router.route_line(line, main_log);
    if (files.has_new_failures()) report_new_failures(files, console);
  }
  if (reader.error() != 0) {
    const std::string& name = input->owned.get() < 0 ? std::string("stdin") : options.input_name;
    console.print("\nCannot read " + name + ": " + std::strerror(reader.error()) + "!");
  }

  // A stop in the middle of a long line leaves its first pieces routed: they are taken back out,
  // so that no file ends inside a line.
  if (reader.stopped_inside_line()) files.drop_unfinished_line();
  router.close_task_logs();
  files.close(main_log);
  input->owned.reset();
  report_new_failures(files, console);
  if (stop_signal() != 0) return kFailure;  // run() ends the process by the signal
  console.print("Done.");
  if (console.is_terminal()) {
    console.print("\n");
    console.print(summary_line(router.counts(), kMainLogName, files.any_failed()));
  }
  return files.any_failed() || reader.error() != 0 ? kIncomplete : 0;
}

}  // namespace

RunOptions parse_arguments(std::span<const char* const> arguments) {
  RunOptions options;
  if (arguments.size() > 0) options.input_name = arguments[0];
  if (arguments.size() > 1) options.Max_Clients = parse_int(arguments[1]).value_or(10);
  if (arguments.size() > 2) options.Max_Servers = parse_int(arguments[2]).value_or(10);
  return options;
}

std::int64_t slot_count(std::int32_t max) {
  return std::max<std::int64_t>(max, -1) + 1;
}

int run(std::span<const char* const> arguments) {
  fill_closed_standard_streams();
  catch_signals();
  Console console(STDOUT_FILENO);
  if (const auto text = requested_text(arguments)) {
    console.print(*text);
    return 0;
  }
  console.print(kBanner);
  if (arguments.empty()) console.print(kUsage);
  int status;
  try {
    status = split(parse_arguments(arguments), console);
  } catch (const std::bad_alloc&) {
    console.flush();
    write_all(STDERR_FILENO, kOutOfMemory.data(), kOutOfMemory.size());
    status = kFailure;
  }
  // On a terminal the shell's prompt then starts on a line of its own.
  if (const int signal = stop_signal(); signal != 0) {
    console.print(console.is_terminal() ? "\nInterrupted.\n" : "\nInterrupted.");
    console.flush();
    end_by_signal(signal);
  }
  if (console.is_terminal()) console.print("\n");
  return status;
}

}  // namespace vorpalog
