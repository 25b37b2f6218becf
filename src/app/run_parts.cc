/*
 * Feeds the lines of a reader to the router one at a time and turns the output files' failures
 * into console messages between lines. The listener shares those files and that console, so a
 * pause in the input reports through the same function. The closing counts combine what the router
 * decided with what the files then did.
 */
#include "app/run_parts.h"

#include <algorithm>

#include "app/messages.h"

namespace vorpalog {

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
      case FileFailure::Kind::unchecked:
        console.print(messages::lines_unchecked(failure.name));
        break;
      case FileFailure::Kind::kept:
        console.print(messages::not_taken_back(failure.name, failure.error));
        break;
      case FileFailure::Kind::unnoted:
        console.print(messages::cannot_note_start(failure.name, failure.error));
        break;
    }
  }
}

RunListener::RunListener(OutputFiles& files, Console& console, const InputSource& source,
                         std::optional<FileIdentity> input)
    : files_(files), console_(console), input_(input) {
  // Left empty otherwise, which makes read() do nothing.
  if (console.is_terminal() && !console.notes_muted()) progress_.emplace(console, source);
}

void RunListener::read(std::size_t bytes) {
  if (progress_) progress_->advance(bytes);
}

void RunListener::quiet() {
  // The write-out comes first because it may itself find failures, which the report then prints
  // before the console is flushed.
  files_.flush();
  report_new_failures(files_, console_);
  console_.flush();
}

// A run over one of its own files would read what it writes, for ever.
bool RunListener::may_finish_line() {
  // An input without a file identity, such as a pipe, always passes.
  return !input_ || !files_.writes_to(*input_);
}

std::string counts_told(const RunOptions& options, const Console& console, LineRouter& router,
                        OutputFiles& files, bool stopped) {
  if (!options.summary && (stopped || !console.is_terminal() || console.notes_muted())) return {};
  // The router counts where it sent each line; a task log that failed handed its lines on.
  RouteCounts counts = router.counts();
  // The cap keeps the unsigned subtraction from wrapping: with 5 lines to task logs and 7 moved, 5
  // move and 0 remain.
  const std::uint64_t moved = std::min(files.lines_moved_to_main_log(), counts.to_task_logs);
  counts.to_task_logs -= moved;
  counts.to_main_log += moved;
  return messages::summary(counts, files.task_logs_written(), files.any_failed());
}

void route_all(LineReader& reader, RunParts& parts) {
  // The cut-off is tested before next(), so no further line is taken from the reader after it.
  for (LineView line; !parts.files.cut_off() && reader.next(line);) {
    parts.router.route_line(line);
    if (parts.files.has_new_failures()) report_new_failures(parts.files, parts.console);
  }
}

}  // namespace vorpalog
