#include "app/run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "app/command_line.h"
#include "app/growing_run.h"
#include "app/messages.h"
#include "app/progress.h"
#include "app/resume.h"
#include "app/resume_state.h"
#include "app/run_parts.h"
#include "app/signals.h"
#include "io/console/console.h"
#include "io/input/generations.h"
#include "io/input/growing_log.h"
#include "io/input/input.h"
#include "io/input/line_reader.h"
#include "io/output/file_table.h"
#include "io/output/output_files.h"
#include "io/state/state_store.h"
#include "io/sys/write_all.h"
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
// Ended by a stop signal after it said lines may be missing or twice: its status says that, as
// the status of a run that went through would, and not the signal.
constexpr int kStoppedInDoubt = -2;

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

// A closed standard stream would hand its number to the next file opened: an output file would
// then take console text, or be read as the input. /dev/null stands in for it.
void fill_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);  // the lowest free number
    }
  }
}

// Where the log's generations are looked for, as the console names them.
std::string folders_of(const RunOptions& options) {
  const std::size_t slash = options.input_name.rfind('/');
  std::string folders =
      slash == std::string::npos ? std::string(".") : options.input_name.substr(0, slash + 1);
  if (!options.rotated_in.empty()) folders += " and " + options.rotated_in;
  return folders;
}

// `summary` gets the line counts when they are to be told, for the caller to print last.
int split(const RunOptions& options, Console& console, FileCalls& calls, std::string& summary) {
  // All the memory the run needs up front, so that running out of it leaves no file behind.
  OutputFiles files(stop_request(), calls);
  TaskRegistry tasks(slot_count(options.Max_Clients), slot_count(options.Max_Servers));
  const auto read_buffer = std::make_unique_for_overwrite<char[]>(LineReader::kBufferBytes);

  const bool from_stdin = names_standard_input(options.input_name);
  const bool growing = options.resume || options.follow;
  if (options.follow) {
    reopen_on_hang_up();
    files.reopen_when_asked(&hang_ups());
    files.look_at_names_every(GrowingRun::kLookEvery);
  }
  Result<Input> input;
  GrowingLog log;
  if (from_stdin) {
    console.note(messages::kReadingStdin);
    input.value = standard_input();
  } else if (growing) {
    Result<GrowingLog> opened =
        GrowingLog::open(options.input_name, options.rotated_in, options.follow);
    // A service may start before the writer's first log: it waits for it, as tail -F does.
    if (!opened.ok() && opened.error == ENOENT && options.follow) {
      console.print(messages::waiting_for_log(options.input_name));
      console.flush();
      opened = GrowingLog::open_once_there(options.input_name, options.rotated_in, stop_request());
      if (stop_signal() != 0) return kStopped;
    }
    if (!opened.ok()) {
      console.print(opened.error == EINVAL ? messages::not_a_regular_log(options.input_name)
                                           : messages::cannot_open(options.input_name));
      return opened.error == EINVAL ? kUsageError : kFailure;
    }
    log = std::move(opened.value);
    input.value.source = file_source(log.fd(), 0);
  } else if (input = open_named_input(options.input_name, stop_request()); !input.ok()) {
    // A stop while the input's FIFO waited for a writer is no fault of the file.
    if (stop_signal() != 0) return kStopped;
    console.print(messages::cannot_open(options.input_name));
    return kFailure;
  }
  std::optional<FileIdentity> input_file;
  if (struct stat st{}; ::fstat(input.value.source.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    input_file = FileIdentity{st.st_dev, st.st_ino};
  }
  // Only now: the input's name is taken from where the command started.
  for (const std::string& directory : options.directories) {
    if (::chdir(directory.c_str()) != 0) {
      console.print(messages::cannot_enter(directory, errno));
      return kFailure;
    }
  }
  std::optional<StateStore> store;
  std::optional<std::chrono::system_clock::time_point> saved_at;
  std::optional<StateJournal> journal;
  std::optional<Resumed> resumed;
  bool doubted = false;
  if (options.resume) {
    store.emplace(options.state_name, calls);
    log.leave_out(options.state_name);
    int status = 0;
    resumed = resume_from(*store, options, console, status);
    if (!resumed) return status;
    // When the state was saved, for a state of the version before, which kept no times: taken
    // before the journal is taken up, which may write the state anew.
    saved_at = store->written_at();
    journal.emplace(*store);
    if (!take_up_journal(*resumed, files, *journal, console, doubted)) return kIncomplete;
  }
  const Result<int> main_log = files.open_main_log();
  if (!main_log.ok()) {
    console.print(messages::cannot_open(kMainLogName));
    return kFailure;
  }
  console.note(messages::kWorking);
  console.allow_status_here();

  // A console that nobody reads may hold the run; what was read is in the files meanwhile.
  console.on_stall([&files] { files.flush(); });
  const struct StallHookGuard {
    Console& console;
    ~StallHookGuard() { console.on_stall({}); }
  } stall_hook_guard{console};

  ConsoleEvents events(console);
  LineRouter router(tasks, files, events, main_log.value);
  RunListener listener(files, console, input.value.source, input_file);
  RunParts parts{router, files, console, listener, {read_buffer.get(), LineReader::kBufferBytes}};

  bool state_failed = false;
  Errno reading_error = 0;
  bool shrank = false;
  bool inside_line = false;
  std::optional<GrowingRun> growing_run;
  // The generations the reading goes on from: the saved state's, or those of the state a first
  // run begins with.
  std::vector<Generation> known;
  if (store) {
    if (resumed->state) {
      router.restore(resumed->state->router);
      known = resumed->state->input;
    } else {
      // A state to begin with, so that there is one for the records to follow. The reading then
      // starts from that state as any run from its state: a log copied and truncated between
      // the two is found in its copy, not taken for the new log.
      Result<std::vector<Generation>> from = first_generation(log);
      if (const Errno error =
              from.ok() ? save_state(*journal, files, options, router, from.value) : from.error;
          error != 0) {
        console.print(messages::cannot_save_state(store->name(), error));
        return kIncomplete;
      }
      known = std::move(from.value);
      saved_at = store->written_at();
    }
  }
  bool told_lost = false;
  const auto save = [&] {
    const Errno error = save_state(*journal, files, options, router, growing_run->generations(),
                                   [&] { return growing_run->still_reading_the_log(); });
    report_new_failures(files, console);  // what was lost first, then what that means
    // Copied and truncated meanwhile: a follower reads the copy on and saves after it, a run
    // that does not follow has changed under it.
    if (error == kLogChanged) return;
    if (error == kLinesLost) {
      if (!std::exchange(told_lost, true))
        console.print(messages::lines_left_for_next_run(store->name()));
    } else if (error != 0) {
      console.print(messages::cannot_save_state(store->name(), error));
    }
    state_failed = state_failed || error != 0;
  };
  if (growing) {
    growing_run.emplace(log, parts, options, save);
    growing_run->run(known, saved_at);
    if (const std::optional<Generation>& missing = growing_run->missing()) {
      console.print(messages::generation_missing(options.input_name, missing->inode,
                                                 missing->mark.position, folders_of(options),
                                                 store->name()));
      files.close_all();
      return kIncomplete;
    }
    reading_error = growing_run->error();
    shrank = growing_run->shrank();
    inside_line = growing_run->inside_line();
  } else {
    InputSource source = input.value.source;
    source.stop = stop_request();
    LineReader reader(source, parts.buffer);
    reader.listen(&listener);
    route_all(reader, parts);
    reading_error = reader.error();
    shrank = reader.shrank();
    inside_line = reader.cut_short_inside_line();
  }
  const std::string_view input_name =
      from_stdin ? std::string_view("stdin") : std::string_view(options.input_name);
  bool changed = growing_run && growing_run->changed_under_run();
  // Lines may be missing, or twice: the run went through, and says so with its status.
  const bool lost = growing_run && (growing_run->lost_lines() || growing_run->read_again() != 0 ||
                                    growing_run->read_alike());
  if (reading_error != 0) {
    // A rotated generation that failed (a compressed one damaged) is named itself.
    console.print(messages::cannot_read(
        growing_run ? growing_run->reading_name(input_name) : std::string(input_name),
        reading_error));
  } else if (shrank) {
    console.print(messages::input_shrank(input_name));
  } else if (changed) {
    console.print(messages::log_changed_under_run(input_name, store->name()));
  }

  // Cut short in the middle of a long line, the run has routed its first pieces: they are taken
  // back out, so that no file ends inside a line whose end may have been on the way. So is the
  // last line of a growing log, whose end is still to come.
  if (inside_line) files.drop_unfinished_line();
  // A stop may also come after the input's end, while the lines are written out. Until they are
  // all in their files it still ends the run, and then the line whose end never came goes too;
  // after that the run is complete, and a stop finds nothing to end.
  files.flush();
  const bool stopped = stop_signal() != 0;
  if (stopped) files.drop_unfinished_line();
  // A log that changed under the run is not where the run thinks it stopped: the state stays as
  // it was, so that the next run reads the copy the old log left from there, and this run's
  // lines are taken back, as that run writes them again in their order. So does a run that
  // could not begin to read: it has no place to save.
  if (store && changed) files.take_back();
  if (store && !changed && (growing_run->generations() || reading_error == 0)) {
    save();
    if (growing_run->changed_under_run()) {
      changed = true;
      console.print(messages::log_changed_under_run(input_name, store->name()));
      files.take_back();
    }
  }
  files.close_all();
  input.value.owned.reset();
  report_new_failures(files, console);
  summary = counts_told(options, console, router, files, stopped);
  const bool read_whole = reading_error == 0 && !shrank && !changed && !lost;
  if (stopped) return read_whole && !doubted && !files.any_doubt() ? kStopped : kStoppedInDoubt;
  console.note(messages::kDone);
  return files.any_failed() || !read_whole || state_failed || doubted ? kIncomplete : 0;
}

}  // namespace

int run(std::span<const char* const> arguments) {
  return run(arguments, FileCalls::system());
}

int run(std::span<const char* const> arguments, FileCalls& calls) {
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
    case CommandLine::Ask::missing_state:
      console.print(messages::missing_state(command_line.argument));
      return kUsageError;
    case CommandLine::Ask::state_alone:
      console.print(messages::state_alone());
      return kUsageError;
    case CommandLine::Ask::standard_input:
      console.print(messages::standard_input_with(command_line.argument));
      return kUsageError;
  }
  if (command_line.options.quiet) console.mute_notes();
  console.note(messages::kBanner);
  if (arguments.empty()) console.print(messages::kUsage);
  int status;
  std::string summary;
  try {
    status = split(command_line.options, console, calls, summary);
  } catch (const std::bad_alloc&) {
    console.flush();
    // Standard error is where a failure would be told: one that fails there has nowhere to go,
    // and the status says it anyway.
    (void)write_all(STDERR_FILENO, messages::kOutOfMemory.data(), messages::kOutOfMemory.size());
    status = kFailure;
  }
  const bool stopped = status == kStopped || status == kStoppedInDoubt;
  if (stopped) console.note(messages::kInterrupted);
  if (!summary.empty()) {
    if (!console.at_line_start()) console.print("\n");
    console.print(summary);
  }
  // On a terminal the shell's prompt then starts on a line of its own; so does a mail from cron
  // after a quiet run's problems. Off a terminal the text is otherwise left as it always ended.
  if (console.notes_muted() ? !console.at_line_start()
                            : console.is_terminal() || !summary.empty()) {
    console.print("\n");
  }
  if (stopped) {
    console.flush();
    if (status == kStopped) end_by_signal(stop_signal());
    status = kIncomplete;
  }
  return status;
}

}  // namespace vorpalog
