#include "app/growing_run.h"

#include <unistd.h>

#include "app/messages.h"
#include "app/signals.h"
#include "io/input.h"

namespace vorpalog {

GrowingRun::GrowingRun(GrowingLog& log, RunParts& parts, const RunOptions& options,
                       std::function<void()> save)
    : log_(log), parts_(parts), options_(options), save_(std::move(save)) {}

bool GrowingRun::stopped() const {
  return stop_signal() != 0 || (reader_ && reader_->stopped()) || parts_.files.cut_off();
}

void GrowingRun::run(const std::optional<LogMark>& mark,
                     const std::optional<std::chrono::system_clock::time_point>& saved_at) {
  std::uint64_t from = 0;
  std::string copy_name;
  UniqueFd copy;
  if (mark && holds(log_.fd(), *mark)) {
    from = mark->position;
    // A state saved at the log's start fits any log: the log it was saved from is the copy that
    // rotation left, if one holds it and was written after the state was saved.
    if (mark->position == 0 && saved_at) {
      copy = log_.find_rotated(*mark, copy_name);
      if (copy.get() >= 0 && !log_.written_since(copy.get(), *saved_at)) copy.reset();
    }
  } else if (mark) {
    copy = log_.find_rotated(*mark, copy_name);
    if (copy.get() < 0) parts_.console.print(messages::rotated_away(log_.name(), mark->position));
  }
  if (copy.get() >= 0) {
    parts_.console.print(messages::rotated(log_.name(), copy_name, mark->position));
    if (log_.size() == 0) {
      // The new log has nothing yet: the writer may still be writing the old one.
      log_.adopt(std::move(copy), copy_name);
      from = mark->position;
    } else {
      if (!read_copy(std::move(copy), mark->position)) return;
      from = 0;
    }
  }
  read_log(from);
  route_all(*reader_, parts_);
  if (!options_.follow && start_mark_ && !holds(reading_, *start_mark_)) changed_ = true;
  if (options_.follow && !stopped() && reader_->error() == 0) follow();
}

std::optional<LogMark> GrowingRun::mark() const {
  if (!reader_) return std::nullopt;
  if (reader_->whole_lines_in_previous()) {
    return mark_of(previous_.get(), reader_->whole_lines_end());
  }
  return mark_of(reading_, reader_->whole_lines_end());
}

// A finished log, read to its end; its last line, when its end never came, goes on in the log
// that follows it, as in one input.
bool GrowingRun::read_copy(UniqueFd copy, std::uint64_t from) {
  previous_ = std::move(copy);
  reading_ = previous_.get();
  InputSource source = file_source(reading_, from);
  source.unended_waits = true;
  source.stop = stop_request();
  reader_.emplace(source, parts_.buffer);
  reader_->listen(&parts_.listener);
  route_all(*reader_, parts_);
  return !stopped() && reader_->error() == 0;
}

// The log itself: without following, as far as it reached when opened. After a finished log, as
// its going on.
void GrowingRun::read_log(std::uint64_t from) {
  reading_ = log_.fd();
  InputSource source = file_source(reading_, from);
  if (options_.follow) source.limit = InputSource{}.limit;
  source.unended_waits = true;
  source.stop = stop_request();
  start_mark_ = quiet_mark_ = mark_of(reading_, from);
  if (reader_) {
    reader_->go_on_in(source);
    return;
  }
  reader_.emplace(source, parts_.buffer);
  reader_->listen(&parts_.listener);
}

// The mark of the log at a quiet moment, by which its copy is found once it was truncated. A log
// truncated since the last one no longer holds it: that one stays.
void GrowingRun::note_quiet_mark() {
  if (quiet_mark_ && !holds(reading_, *quiet_mark_)) return;
  const std::uint64_t at = reader_->whole_lines_in_previous() ? 0 : reader_->whole_lines_end();
  if (std::optional<LogMark> now = mark_of(reading_, at)) quiet_mark_ = now;
}

void GrowingRun::follow() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point saved = Clock::now();
  std::uint64_t saved_at = reader_->whole_lines_end();
  for (;;) {
    parts_.listener.quiet();
    if (stopped()) return;
    note_quiet_mark();
    if (options_.resume && Clock::now() - saved >= kSaveEvery) {
      if (reader_->whole_lines_end() != saved_at) save_();
      if (stopped()) return;  // the save found a line lost
      saved = Clock::now();
      saved_at = reader_->whole_lines_end();
    }
    switch (log_.wait(reader_->read_end(), kSaveEvery, stop_request())) {
      case GrowingLog::Change::none:
        continue;
      case GrowingLog::Change::stopped:
        return;
      case GrowingLog::Change::grown:
        // Truncated and written past where the reading stood before it was seen (a run that
        // was held up): the bytes there are no longer the log that was read.
        if (quiet_mark_ && !holds(log_.fd(), *quiet_mark_)) {
          if (!finished_truncated()) return;
          break;
        }
        reader_->go_on();
        break;
      case GrowingLog::Change::replaced:
        if (!finished_rotated()) return;
        break;
      case GrowingLog::Change::truncated:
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
  previous_ = std::move(old.value);  // what the reader reads, and the mark is in, for now
  reader_->go_on();
  route_all(*reader_, parts_);
  if (stopped() || reader_->error() != 0) return false;
  parts_.console.print(messages::reopened(log_.name()));
  read_log(0);
  return !stopped();
}

// The log got shorter: what was not read yet went to the copy beside it, where the line that
// waited is read whole, then the log from its start. False at a stop.
bool GrowingRun::finished_truncated() {
  std::string copy_name;
  UniqueFd copy;
  if (quiet_mark_) copy = log_.find_rotated(*quiet_mark_, copy_name);
  if (copy.get() >= 0 && reader_->whole_lines_in_previous()) {
    // No line ended in the log yet: the line begun in the log before it goes on in the copy,
    // from where the reading stood, then in the log, and the mark stays in the log before.
    const std::uint64_t at = reader_->read_end();
    parts_.console.print(messages::rotated(log_.name(), copy_name, at));
    chained_ = std::move(copy);
    InputSource source = file_source(chained_.get(), at);
    source.unended_waits = true;
    reader_->go_on_in(source);
    route_all(*reader_, parts_);
    if (stopped() || reader_->error() != 0) return false;
    read_log(0);
    return true;
  }
  if (reader_->waits_inside_line()) {
    parts_.files.drop_unfinished_line();
    parts_.router.take_back_line();
  }
  const std::uint64_t from = reader_->whole_lines_end();
  if (copy.get() >= 0) {
    parts_.console.print(messages::rotated(log_.name(), copy_name, from));
    if (!read_copy(std::move(copy), from)) return false;
  } else {
    parts_.console.print(messages::rotated_away(log_.name(), from));
    reader_.reset();
  }
  read_log(0);
  return true;
}

}  // namespace vorpalog
