// Following a log that grows: waiting for it, noticing rotations by renaming and by copying and
// truncating, and finishing the old generation before the new one.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "app/growing_run.h"
#include "app/messages.h"
#include "app/signals.h"
#include "io/input/input.h"

namespace vorpalog {

// The mark of the log at a quiet moment, by which its copy is found once it was truncated. A log
// truncated since the last one no longer holds it: that one stays, and false.
bool GrowingRun::note_quiet_mark() {
  const LogFile& file = chain_.back().file;
  if (truncated_since_mark()) return false;
  const std::uint64_t at = reader_->whole_lines_in_previous() ? 0 : reader_->whole_lines_end();
  std::optional<LogMark> now = mark_of(file, at);
  // Taken after a copy and truncate, the mark would be the new log's, and no copy would hold it.
  if (!still_reading_the_log()) return false;
  if (now) quiet_mark_ = now;
  return true;
}

// A log truncated since its last look no longer holds where the reading stands, and no state can
// be made of it: a SIGHUP's save, which the reopening does not need, is left to the next one.
bool GrowingRun::can_save() const {
  return generations().has_value();
}

// Whether the log was truncated since its quiet mark: it no longer holds the mark, or, taken of
// the log while it was empty, the mark tells nothing, and a copy made since holds bytes that the
// log, written anew, does not.
bool GrowingRun::truncated_since_mark() {
  if (!quiet_mark_) return false;
  const LogFile& file = chain_.back().file;
  if (!holds(file, *quiet_mark_)) return true;
  if (quiet_mark_->head_bytes != 0 || quiet_mark_->position != 0 || size_now(file) == 0)
    return false;
  const std::vector<LogFile> rotated = log_.rotated_files();
  const std::optional<std::size_t> copy =
      find_copy(rotated, file, *quiet_mark_, log_since_, log_written_, nullptr, read_before());
  return copy && !goes_on_as(file, rotated[*copy], 0);
}

// The generations read before the log, by identity and last write: none of them is its copy.
// `with_last`: the last one held as well, before the log itself is.
std::vector<Generation> GrowingRun::read_before(bool with_last) const {
  std::vector<Generation> read = finished_;
  for (std::size_t i = 0; i + (with_last ? 0 : 1) < chain_.size(); ++i) {
    const LogFile& file = chain_[i].file;
    // A plain one with its bytes to its end, by which its compressed copy is known too, while it
    // is as it was read: by when it was last written then, as a file written since (a copy made
    // into it) is another generation.
    // A renamed log read to its end is read whatever its writer added since (said, as lines
    // that may have been missed, when it is let go): never a copy of the new log to read again.
    if (chain_[i].finished_at) {
      if (std::optional<Generation> as_read =
              generation_of(file, Generation::Stage::finished, *chain_[i].finished_at)) {
        read.push_back(*as_read);
        continue;
      }
    }
    Generation read_as{
        Generation::Stage::finished, file.device, file.inode, file.born, file.modified, LogMark{}};
    if (!file.gzip) {
      const std::optional<Generation> whole = finished_generation(file);
      if (whole && whole->modified == file.modified) read_as.mark = whole->mark;
    }
    read.push_back(read_as);
  }
  return read;
}

void GrowingRun::follow() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point saved = Clock::now();
  std::uint64_t saved_at = reader_->whole_lines_end();
  for (;;) {
    parts_.listener.quiet();
    drop_finished();
    if (stopped()) return;
    // Truncated since the last quiet moment, or a read refused: before a save, which would mark
    // the new log's bytes at the old one's position, the copy is read from where the reading
    // stands.
    if (refused() || !note_quiet_mark()) {
      if (!finished_truncated()) return;
      route_all(*reader_, parts_);
      if (stopped() || reader_->error() != 0) return;
      continue;
    }
    // The output files follow their names, so that they can be rotated by renaming. A SIGHUP has
    // each file opened again at its next write-out, which the files see for themselves (lines
    // read since the signal go to the files of the names); at the quiet moment after it, the
    // state is saved, so that the records start afresh, and those not written since are let go.
    // Once a second, those whose names lead elsewhere are let go too: the files look at their
    // write-outs, so amid a long catch-up as well, and this look between reads lets go of a
    // renamed or deleted file that nothing is written to (a deleted one's room is freed).
    if (take_hang_up()) {
      if (options_.resume && can_save()) {
        save_();
        if (stopped()) return;
        saved = Clock::now();
        saved_at = reader_->whole_lines_end();
      }
      (void)parts_.files.reopen_by_name(false);  // how many does not matter
    } else if (parts_.files.names_look_due()) {
      (void)parts_.files.reopen_by_name(true);
    }
    if (options_.resume && Clock::now() - saved >= kSaveEvery) {
      if (reader_->whole_lines_end() != saved_at) save_();
      if (stopped()) return;    // the save found a line lost
      if (refused()) continue;  // truncated meanwhile: nothing was saved
      saved = Clock::now();
      saved_at = reader_->whole_lines_end();
    }
    switch (log_.wait(reader_->read_end(), kLookEvery, stop_request())) {
      case GrowingLog::Change::none:
        continue;
      case GrowingLog::Change::stopped:
        return;
      case GrowingLog::Change::grown:
        // A writer that took off the log's final 0x1A before it appended: the mark was no byte
        // of the line it ended.
        reader_->take_back_removed_mark(log_.size());
        // Truncated and written past where the reading stood before it was seen (a run that
        // was held up): the bytes there are no longer the log that was read.
        if (truncated_since_mark()) {
          if (!finished_truncated()) return;
          break;
        }
        reader_->go_on();
        break;
      case GrowingLog::Change::replaced:
        if (!finished_rotated()) return;
        break;
      case GrowingLog::Change::truncated:
        // Shorter only by the final 0x1A that the reading held: no truncation, the writer took
        // the mark off to append.
        if (reader_->take_back_removed_mark(log_.size())) {
          reader_->go_on();
          break;
        }
        if (!finished_truncated()) return;
        break;
    }
    route_all(*reader_, parts_);
    if (stopped() || reader_->error() != 0) return;
  }
}

// The name leads to a new log: the old one is read to its end and finished, its last line handed
// on even without its end, and the new one read from its start. A new log that cannot be read is
// said once and tried again; the old one is followed meanwhile. False at a stop.
bool GrowingRun::finished_rotated() {
  Result<UniqueFd> old = log_.reopen();
  if (!old.ok()) {
    if (!log_.refused_again()) {
      parts_.console.print(messages::cannot_read_rotated(log_.name(), old.error));
    }
    return true;
  }
  note_seen();
  // The old log is read on through the run's own descriptor of it, to where it stops growing
  // (its writer may add a line after the rename). Read to its end, it is known as read by its
  // last write then: by the one it had when it was opened, a log that grew since would pass for
  // a file written anew, and, beginning as the new log does, for a copy of it to read again.
  assert(!chain_.empty() && !chain_.back().file.gzip && "the old log is the file read last");
  for (int reads = 0;; ++reads) {
    reader_->go_on();
    route_all(*reader_, parts_);
    if (stopped() || reader_->error() != 0) return false;
    if (note_read_to_end(chain_.back().file, reader_->read_end()) || reads == kOldLogReads) break;
  }
  chain_.back().finished_at = reader_->read_end();
  parts_.console.note(messages::reopened(log_.name()));
  if (!read_missed_generations()) return false;
  return read_log(0) && !stopped();
}

// Rotated more than once between two looks: the generations written after the one finished, and
// rotated since, come before the new log, oldest first. False at a stop.
bool GrowingRun::read_missed_generations() {
  std::vector<Generation> read = finished_;
  for (const Held& held : chain_) {
    if (std::optional<Generation> g = finished_generation(held.file)) read.push_back(*g);
  }
  if (read.empty()) return true;
  const std::chrono::system_clock::time_point floor = read.back().modified;
  // Only those written before the new log: rotated too by now (several rotations in a moment),
  // its own compressed copy keeps its last write, and later generations come after it, read once
  // the name is seen to lead on again.
  const LogFile log = log_.file();
  std::vector<LogFile> missed =
      written_since(log_.rotated_files(floor), read, floor, log.modified, &log);
  if (missed.empty()) return true;
  std::vector<std::string> names;
  for (const LogFile& file : missed)
    names.push_back(file.name);
  parts_.console.note(messages::rotated(log_.name(), names, 0));
  for (LogFile& file : missed) {
    if (!read_through(std::move(file), 0)) return false;
  }
  return true;
}

// The log got shorter: what was not read yet went to the copy beside it, where the line that
// waited is read whole, then the log from its start. False at a stop.
bool GrowingRun::finished_truncated() {
  note_seen();
  std::vector<LogFile> rotated = log_.rotated_files();
  std::optional<std::size_t> copy;
  const std::vector<Generation> before = read_before();
  std::vector<std::size_t> later;
  if (quiet_mark_) {
    copy = find_copy(rotated, chain_.back().file, *quiet_mark_, log_since_, log_written_,
                     chain_.back().checked.get(), before);
    // Copied and truncated again before this look: the copies made since hold what the log held
    // in between, read whole after the first.
    if (copy) later = later_copies(rotated, *copy, chain_.back().file, log_since_, before);
  }
  std::vector<std::string> names;
  if (copy) names.push_back(rotated[*copy].name);
  for (std::size_t i : later)
    names.push_back(rotated[i].name);
  const auto read_later = [&] {
    for (std::size_t i : later) {
      if (!read_through(std::move(rotated[i]), 0)) return false;
    }
    return true;
  };
  if (copy && reader_->whole_lines_in_previous()) {
    // No line ended in the log yet: the line begun in the log before it goes on in the copy,
    // from where the reading stood, then in the log, and the mark stays in the log before.
    const std::uint64_t at = reader_->read_end();
    parts_.console.note(messages::rotated(log_.name(), names, at));
    if (!read_through(std::move(rotated[*copy]), at, true) || !read_later()) return false;
    return read_log(0);
  }
  if (reader_->waits_inside_line()) {
    parts_.files.drop_unfinished_line();
    parts_.router.take_back_line();
  }
  const std::uint64_t from = reader_->whole_lines_end();
  // The truncated file is no longer the generation read: its copy is, or nothing is.
  chain_.pop_back();
  reader_.reset();
  if (copy) {
    parts_.console.note(messages::rotated(log_.name(), names, from));
    if (!read_through(std::move(rotated[*copy]), from) || !read_later()) return false;
  } else {
    parts_.console.print(messages::rotated_away(log_.name(), from));
    lost_ = true;
  }
  return read_log(0);
}

}  // namespace vorpalog
