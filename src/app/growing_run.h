// A run over a log that grows and is rotated now and then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/command_line.h"
#include "app/run_parts.h"
#include "io/growing_log.h"
#include "io/line_reader.h"
#include "io/unique_fd.h"

namespace vorpalog {

// Reads from where the last run stopped, as its mark says: in the log itself, or, when the log
// was rotated since, in the copy that rotation left, to that copy's end and then the new log from
// its start, as one input: a line the copy ends inside goes on in the new log, and the mark stays
// in the copy until a line ends in the new log (while the new log is empty, the copy is followed
// as the log). A last line whose end has not come waits: the writer is still writing it. Without
// following, the run ends at the log's end; following, it waits for more, notices a rotation by
// renaming (the name leads to another file) or by copying and truncating (the file got shorter)
// and finishes the old log first, saves its state every few seconds, and ends at a stop.
class GrowingRun {
 public:
  static constexpr std::chrono::seconds kSaveEvery{5};

  // `save` saves the run's state; it is called while following, and not after the end.
  GrowingRun(GrowingLog& log, RunParts& parts, const RunOptions& options,
             std::function<void()> save);

  // Reads from `mark`, saved at `saved_at`, or from the log's start.
  void run(const std::optional<LogMark>& mark,
           const std::optional<std::chrono::system_clock::time_point>& saved_at);

  // Where the reading stands: the file read last, after its last whole line.
  std::optional<LogMark> mark() const;
  // Whether it ended inside a line whose first pieces were routed: the caller takes them back.
  bool inside_line() const {
    return reader_ && (reader_->waits_inside_line() || reader_->cut_short_inside_line());
  }
  Errno error() const { return reader_ ? reader_->error() : 0; }
  // Without following: the log no longer holds the bytes the run began from (copied and
  // truncated, then written past where the run read while it was held up): what it read last
  // may be another log's.
  bool changed_under_run() const { return changed_; }
  bool shrank() const { return reader_ && reader_->shrank(); }

 private:
  bool read_copy(UniqueFd copy, std::uint64_t from);
  void read_log(std::uint64_t from);
  void note_quiet_mark();
  void follow();
  bool finished_rotated();
  bool finished_truncated();
  bool stopped() const;

  GrowingLog& log_;
  RunParts& parts_;
  const RunOptions& options_;
  std::function<void()> save_;
  UniqueFd previous_;  // the log read before the one read now, while the mark may be in it
  UniqueFd chained_;   // a copy read between the two, while the mark stays in previous_
  std::optional<LineReader> reader_;
  int reading_ = -1;  // the descriptor reader_ reads
  // The log's mark at its last quiet moment: the copy of a log truncated since is known by it.
  std::optional<LogMark> quiet_mark_;
  std::optional<LogMark> start_mark_;  // where the reading of the log began
  bool changed_ = false;
};

}  // namespace vorpalog
