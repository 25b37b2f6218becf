// A run over a log that grows and is rotated now and then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run_parts.h"
#include "io/input/generations.h"
#include "io/input/growing_log.h"
#include "io/input/gzip_source.h"
#include "io/input/input.h"
#include "io/input/line_reader.h"

namespace vorpalog {

// Reads from where the last run stopped, as the generations in its state say: the one it read
// last from where it stopped, wherever rotation put it (renamed, copied, compressed), then every
// generation written since, oldest first, then the log itself, as one input: a line a generation
// ends inside goes on in the next, and the mark stays in the generation where the last whole line
// ended (while the log itself is empty, the generation before it is followed as the log). A last
// line whose end has not come waits: the writer is still writing it. Without following, the run
// ends at the log's end; following, it waits for more, notices a rotation by renaming (the name
// leads to another file) or by copying and truncating (the file got shorter) and finishes the old
// log first, saves its state every few seconds, opens its output files again by name when they
// were renamed away or at a SIGHUP (saving first), and ends at a stop.
class GrowingRun {
 public:
  static constexpr std::chrono::seconds kSaveEvery{5};
  // How often a follower looks whether its output files' names still lead to them.
  static constexpr std::chrono::seconds kLookEvery{1};
  // How often a renamed log is read on while its writer still adds to it, before the new log.
  static constexpr int kOldLogReads = 16;

  // `save` saves the run's state; it is called while following, and not after the end.
  GrowingRun(GrowingLog& log, RunParts& parts, const RunOptions& options,
             std::function<void()> save);

  // Reads on from the generations `known` (none: the log from its start); `saved_at` is when
  // their state was saved, for a state that did not note when they were written.
  void run(const std::vector<Generation>& known,
           std::optional<std::chrono::system_clock::time_point> saved_at);

  // What the next run goes on from: the generations this run read and the one it reads, where
  // the reading stands (after the last whole line), and the last finished ones.
  std::optional<std::vector<Generation>> generations() const;
  // A generation the state knows, not read to its end, that is nowhere: nothing was read.
  const std::optional<Generation>& missing() const { return missing_; }
  // While following, the log was truncated and its copy was nowhere: lines may be missing.
  bool lost_lines() const { return lost_; }
  // The log's first bytes, read before, that were read again: it may not be the log it was.
  std::uint64_t read_again() const { return read_again_; }
  // Files read as generations of their own that may be copies of one read before.
  bool read_alike() const { return read_alike_; }
  // Whether it ended inside a line whose first pieces were routed: the caller takes them back.
  bool inside_line() const {
    return reader_ && (reader_->waits_inside_line() || reader_->cut_short_inside_line());
  }
  Errno error() const {
    if (error_ != 0) return error_;
    if (reader_) return reader_->error();
    return 0;
  }
  // The name of the file read last, or that could not be read: the log's, `log`, or a rotated
  // generation's.
  std::string reading_name(std::string_view log) const {
    if (!failed_name_.empty()) return failed_name_;
    return chain_.empty() ? std::string(log) : chain_.back().file.name;
  }
  // Without following: the log no longer holds the bytes the run began from (copied and
  // truncated, then written past where the run read while it was held up): what it read last
  // may be another log's.
  bool changed_under_run() const { return changed_; }
  // Whether the log read now still holds the bytes read last where they were: asked after the
  // generations to save were taken of the files. When it does not, the reading is refused, as a
  // read that found it so is, and a run that does not follow has changed under it.
  bool still_reading_the_log();
  // A read that found the log no longer what the reading began in ends the reading as a
  // truncation does; it is told as a change under the run.
  bool shrank() const { return reader_ && reader_->shrank() && !refused(); }

 private:
  // A generation this run reads or has read, and its inflater when it is compressed, or the
  // check of its reads when it is the log itself.
  struct Held {
    LogFile file;
    std::unique_ptr<GzipSource> gzip;
    std::unique_ptr<CheckedReads> checked;
    // Where its reading ends, when it is plain and read to an end set as its reading was taken
    // up; 0 for the log itself, read on as it grows.
    std::uint64_t read_to = 0;
    // Of a log renamed away: where it was read to its end before the new log was read on. A
    // writer that has not reopened may add to it still; what comes after is not read.
    std::optional<std::uint64_t> finished_at = std::nullopt;
  };

  bool read_on_in(LogFile file, std::uint64_t from, bool same_generation = false,
                  bool unlimited = false, bool checked = false);
  // Goes on in `file` from `from` as read_on_in does, and reads it through; false at a stop or an
  // error.
  bool read_through(LogFile file, std::uint64_t from, bool same_generation = false);
  std::optional<InputSource> source_of(Held& held, std::uint64_t from, bool unlimited,
                                       bool checked);
  bool refused() const {
    return !chain_.empty() && chain_.back().checked && chain_.back().checked->refused();
  }
  // False at a stop or an error.
  bool read_log(std::uint64_t from);
  void note_seen();
  bool read_copy_of_seen(std::uint64_t& from);
  std::size_t mark_at() const;
  void drop_finished();
  bool note_quiet_mark();
  void note_late_writes(const Held& held);
  bool can_save() const;
  bool truncated_since_mark();
  std::vector<Generation> read_before(bool with_last = false) const;
  void follow();
  bool finished_rotated();
  bool read_missed_generations();
  bool finished_truncated();
  bool stopped() const;

  GrowingLog& log_;
  RunParts& parts_;
  const RunOptions& options_;
  std::function<void()> save_;
  // What was read in order; the last is read now. The ones before the mark are finished.
  std::vector<Held> chain_;
  // The one the mark is in while no line has ended in the last one yet.
  std::size_t mark_at_ = 0;
  std::vector<Generation> finished_;  // the latest finished, oldest first
  std::optional<LineReader> reader_;
  // The log's mark at its last quiet moment: the copy of a log truncated since is known by it.
  std::optional<LogMark> quiet_mark_;
  std::optional<LogMark> start_mark_;  // where the reading of the log began
  // When that was: a copy of the log is made after it.
  std::chrono::system_clock::time_point log_since_{};
  // When the log was last written as its reading began: a copy of it is written no earlier.
  std::chrono::system_clock::time_point log_written_{};
  // What the run saw of the log as it took it up (planned at the start, reopened after a rename,
  // found truncated), before its reading began: its bytes then and when it was last written. A
  // log copied and truncated before its reading begins no longer holds them, and its copy is the
  // file that does, written since then: known by this record, not by when the reading began,
  // which is after the copy was made.
  struct Seen {
    dev_t device = 0;
    ino_t inode = 0;
    LogMark mark;                                   // of every byte it held then
    std::chrono::system_clock::time_point written;  // when it was last written then
    std::chrono::system_clock::time_point since;    // a copy of it is made after this
  };
  std::optional<Seen> seen_;
  std::optional<Generation> missing_;
  bool changed_ = false;
  bool lost_ = false;
  std::uint64_t read_again_ = 0;
  bool read_alike_ = false;
  Errno error_ = 0;
  std::string failed_name_;  // of the generation that could not be read from its position
};

}  // namespace vorpalog
