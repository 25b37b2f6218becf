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
// its start. A last line whose end has not come waits: the writer is still writing it. Without
// following, the run ends at the log's end; following, it waits for more, notices a rotation by
// renaming (the name leads to another file) or by copying and truncating (the file got shorter)
// and finishes the old log first, saves its state every few seconds, and ends at a stop.
class GrowingRun {
 public:
  static constexpr std::chrono::seconds kSaveEvery{5};

  // `save` saves the run's state; it is called while following, and not after the end.
  GrowingRun(GrowingLog& log, RunParts& parts, const RunOptions& options,
             std::function<void()> save);

  // Reads from `mark`, or from the log's start.
  void run(const std::optional<LogMark>& mark);

  // Where the reading stands: the file read last, after its last whole line.
  std::optional<LogMark> mark() const;
  // Whether it ended inside a line whose first pieces were routed: the caller takes them back.
  bool inside_line() const {
    return reader_ && (reader_->waits_inside_line() || reader_->cut_short_inside_line());
  }
  Errno error() const { return reader_ ? reader_->error() : 0; }
  bool shrank() const { return reader_ && reader_->shrank(); }

 private:
  bool read_copy(UniqueFd copy, std::uint64_t from);
  void finish_reading();
  void read_log(std::uint64_t from);
  void follow();
  bool finished_rotated();
  bool finished_truncated();
  bool stopped() const;

  GrowingLog& log_;
  RunParts& parts_;
  const RunOptions& options_;
  std::function<void()> save_;
  UniqueFd copy_;  // a rotated copy being finished
  std::optional<LineReader> reader_;
  int reading_ = -1;  // the descriptor reader_ reads
  // The log's mark at its last quiet moment: the copy of a log truncated since is known by it.
  std::optional<LogMark> quiet_mark_;
};

}  // namespace vorpalog
