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
  return stop_signal() != 0 || (reader_ && reader_->stopped());
}

void GrowingRun::run(const std::optional<LogMark>& mark) {
  std::uint64_t from = 0;
  if (mark && holds(log_.fd(), *mark)) {
    from = mark->position;
  } else if (mark && mark->position > 0) {
    std::string copy_name;
    UniqueFd copy = log_.find_rotated(*mark, copy_name);
    if (copy.get() >= 0) {
      parts_.console.print(messages::rotated(log_.name(), copy_name, mark->position));
      if (!read_copy(std::move(copy), mark->position)) return;
    } else {
      parts_.console.print(messages::rotated_away(log_.name(), mark->position));
    }
  }
  read_log(from);
  route_all(*reader_, parts_);
  if (options_.follow && !stopped() && reader_->error() == 0) follow();
}

std::optional<LogMark> GrowingRun::mark() const {
  if (!reader_) return std::nullopt;
  return mark_of(reading_, reader_->whole_lines_end());
}

// A finished log: read to its end, its last line handed on even without its end.
bool GrowingRun::read_copy(UniqueFd copy, std::uint64_t from) {
  copy_ = std::move(copy);
  reading_ = copy_.get();
  InputSource source = file_source(reading_, from);
  source.stop = stop_request();
  reader_.emplace(source, parts_.buffer);
  reader_->listen(&parts_.listener);
  route_all(*reader_, parts_);
  if (stopped()) return false;
  if (reader_->error() != 0) return false;
  finish_reading();
  return true;
}

// The file read will not grow again: its last line goes as it is, and the next file's first line
// starts a line of its own.
void GrowingRun::finish_reading() {
  LineView last;
  if (reader_->finish(last)) parts_.router.route_line(last);
  parts_.files.write_unended_line();
  parts_.router.end_line();
}

// The log itself: without following, as far as it reached when opened.
void GrowingRun::read_log(std::uint64_t from) {
  reading_ = log_.fd();
  InputSource source = file_source(reading_, from);
  if (options_.follow) source.limit = InputSource{}.limit;
  source.unended_waits = true;
  source.stop = stop_request();
  reader_.emplace(source, parts_.buffer);
  reader_->listen(&parts_.listener);
}

void GrowingRun::follow() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point saved = Clock::now();
  std::uint64_t saved_at = reader_->whole_lines_end();
  for (;;) {
    parts_.listener.quiet();
    quiet_mark_ = mark_of(reading_, reader_->whole_lines_end());
    if (options_.resume && Clock::now() - saved >= kSaveEvery) {
      if (reader_->whole_lines_end() != saved_at) save_();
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
  copy_ = std::move(old.value);  // what the reader reads, until it is finished
  reader_->go_on();
  route_all(*reader_, parts_);
  if (stopped() || reader_->error() != 0) return false;
  finish_reading();
  parts_.console.print(messages::reopened(log_.name()));
  read_log(0);
  copy_.reset();
  return !stopped();
}

// The log got shorter: what was not read yet went to the copy beside it, where the line that
// waited is read whole, then the log from its start. False at a stop.
bool GrowingRun::finished_truncated() {
  if (reader_->waits_inside_line()) {
    parts_.files.drop_unfinished_line();
    parts_.router.take_back_line();
  }
  const std::uint64_t from = reader_->whole_lines_end();
  std::string copy_name;
  UniqueFd copy;
  if (quiet_mark_) copy = log_.find_rotated(*quiet_mark_, copy_name);
  if (copy.get() >= 0) {
    parts_.console.print(messages::rotated(log_.name(), copy_name, from));
    if (!read_copy(std::move(copy), from)) return false;
  } else {
    parts_.console.print(messages::rotated_away(log_.name(), from));
  }
  read_log(0);
  return true;
}

}  // namespace vorpalog
