#include "app/run.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "app/command_line.h"
#include "app/messages.h"
#include "app/progress.h"
#include "app/signals.h"
#include "io/console.h"
#include "io/file_table.h"
#include "io/input.h"
#include "io/line_reader.h"
#include "io/output_files.h"
#include "io/write_all.h"
#include "routing/line_router.h"
#include "routing/log_files.h"
#include "routing/parse.h"
#include "routing/task_registry.h"

namespace vorpalog {
namespace {

constexpr int kFailure = 255;
constexpr int kIncomplete = 1;  // the run went through, but a write failed or a read did
constexpr int kUsageError = 2;  // an unknown option: nothing was done
constexpr int kStopped = -1;    // split() ended by a stop signal: run() ends by it

// "NONE" in any letter case (only A to Z fold), or "-".
bool names_standard_input(std::string_view name) {
  constexpr std::string_view kNone = "none";
  if (name == "-") return true;
  return name.size() == kNone.size() &&
         std::equal(name.begin(), name.end(), kNone.begin(), [](char c, char k) {
           return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == k;
         });
}

// The router's news, told on the console as it happens.
class ConsoleEvents final : public RouteEvents {
 public:
  explicit ConsoleEvents(Console& console) : console_(console) {}

  void task_log_unopenable(TaskKind kind, std::int32_t number) override {
    console_.print(messages::cannot_open_task_log(task_log_name(kind, number)));
  }
  void task_not_supported(std::int32_t number, std::int64_t slot_count) override {
    console_.print(messages::task_not_supported(number, slot_count));
  }

 private:
  Console& console_;
};

// Printed when the failure is found, which may be at a later write-out than the line that
// went wrong: files are written in blocks.
void report_new_failures(OutputFiles& files, Console& console) {
  for (const FileFailure& failure : files.take_new_failures()) {
    switch (failure.kind) {
      case FileFailure::Kind::write:
        console.print(messages::cannot_write(failure.name, failure.error));
        break;
      case FileFailure::Kind::piece_left:
        console.print(messages::piece_left(failure.name, failure.error));
        break;
      case FileFailure::Kind::line_lost:
        console.print(messages::long_line_lost(failure.name, failure.error));
        break;
    }
  }
}

// Shows the progress on a terminal, and while an input that streams in pauses, puts every line
// read so far in its file and every message on the console: an operator can follow a call
// with tail -f as it happens.
class RunListener final : public ReadListener {
 public:
  RunListener(OutputFiles& files, Console& console, const InputSource& source)
      : files_(files), console_(console) {
    if (console.is_terminal()) progress_.emplace(console, source);
  }

  void read(std::size_t bytes) override {
    if (progress_) progress_->advance(bytes);
  }
  void quiet() override {
    files_.flush();
    report_new_failures(files_, console_);
    console_.flush();
  }

 private:
  OutputFiles& files_;
  Console& console_;
  std::optional<ProgressLine> progress_;
};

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
  OutputFiles files(stop_request());
  TaskRegistry tasks(slot_count(options.Max_Clients), slot_count(options.Max_Servers));
  const auto read_buffer = std::make_unique_for_overwrite<char[]>(LineReader::kBufferBytes);

  const bool from_stdin = names_standard_input(options.input_name);
  Result<Input> input;
  if (from_stdin) {
    console.print(messages::kReadingStdin);
    input.value = standard_input();
  } else if (input = open_named_input(options.input_name, stop_request()); !input.ok()) {
    // A stop while the input's FIFO waited for a writer is no fault of the file.
    if (stop_signal() != 0) return kStopped;
    console.print(messages::cannot_open(options.input_name));
    return kFailure;
  }
  // Only now: the input's name is taken from where the command started.
  for (const std::string& directory : options.directories) {
    if (::chdir(directory.c_str()) != 0) {
      console.print(messages::cannot_enter(directory, errno));
      return kFailure;
    }
  }
  const Result<int> main_log = files.open_main_log();
  if (!main_log.ok()) {
    console.print(messages::cannot_open(kMainLogName));
    return kFailure;
  }
  console.print(messages::kWorking);
  console.allow_status_here();

  // A console that nobody reads may hold the run; what was read is in the files meanwhile.
  console.on_stall([&files] { files.flush(); });
  const struct StallHookGuard {
    Console& console;
    ~StallHookGuard() { console.on_stall({}); }
  } stall_hook_guard{console};

  ConsoleEvents events(console);
  LineRouter router(tasks, files, events, main_log.value);
  InputSource source = input.value.source;
  source.stop = stop_request();
  LineReader reader(source, {read_buffer.get(), LineReader::kBufferBytes});
  RunListener listener(files, console, source);
  reader.listen(&listener);
  for (LineView line; reader.next(line);) {
    router.route_line(line);
    if (files.has_new_failures()) report_new_failures(files, console);
  }
  const std::string_view input_name =
      from_stdin ? std::string_view("stdin") : std::string_view(options.input_name);
  if (reader.error() != 0) {
    console.print(messages::cannot_read(input_name, reader.error()));
  } else if (reader.shrank()) {
    console.print(messages::input_shrank(input_name));
  }

  // Cut short in the middle of a long line, the run has routed its first pieces: they are taken
  // back out, so that no file ends inside a line whose end may have been on the way.
  if (reader.cut_short_inside_line()) files.drop_unfinished_line();
  // A stop may also come after the input's end, while the lines are written out. Until they are
  // all in their files it still ends the run, and then the line whose end never came goes too,
  // though written already; after that the run is complete, and a stop finds nothing to end.
  files.flush();
  const bool stopped = stop_signal() != 0;
  if (stopped) files.drop_unfinished_line();
  files.close_all();
  input.value.owned.reset();
  report_new_failures(files, console);
  if (stopped) return kStopped;
  console.print(messages::kDone);
  if (console.is_terminal()) {
    console.print("\n");
    // The router counts where it sent each line; a task log that failed handed its lines on.
    RouteCounts counts = router.counts();
    const std::uint64_t moved = std::min(files.lines_moved_to_main_log(), counts.to_task_logs);
    counts.to_task_logs -= moved;
    counts.to_main_log += moved;
    console.print(messages::summary(counts, files.task_logs_written(), files.any_failed()));
  }
  const bool read_whole = reader.error() == 0 && !reader.shrank();
  return files.any_failed() || !read_whole ? kIncomplete : 0;
}

}  // namespace

int run(std::span<const char* const> arguments) {
  fill_closed_standard_streams();
  catch_signals();
  use_all_descriptors();
  Console console(STDOUT_FILENO, stop_request());
  const CommandLine command_line = parse_command_line(arguments);
  switch (command_line.ask) {
    case CommandLine::Ask::run:
      break;
    case CommandLine::Ask::help:
      console.print(messages::kHelp);
      return 0;
    case CommandLine::Ask::version:
      console.print(messages::kVersion);
      return 0;
    case CommandLine::Ask::unknown_option:
      console.print(messages::unknown_option(command_line.argument));
      return kUsageError;
    case CommandLine::Ask::missing_directory:
      console.print(messages::missing_directory(command_line.argument));
      return kUsageError;
  }
  console.print(messages::kBanner);
  if (arguments.empty()) console.print(messages::kUsage);
  int status;
  try {
    status = split(command_line.options, console);
  } catch (const std::bad_alloc&) {
    console.flush();
    write_all(STDERR_FILENO, messages::kOutOfMemory.data(), messages::kOutOfMemory.size());
    status = kFailure;
  }
  // On a terminal the shell's prompt then starts on a line of its own.
  if (status == kStopped) {
    console.print(messages::kInterrupted);
    if (console.is_terminal()) console.print("\n");
    console.flush();
    end_by_signal(stop_signal());
  }
  if (console.is_terminal()) console.print("\n");
  return status;
}

}  // namespace vorpalog
