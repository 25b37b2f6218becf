#include "app/growing_run.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "app/messages.h"
#include "app/signals.h"
#include "io/input/input.h"

namespace vorpalog {

GrowingRun::GrowingRun(GrowingLog& log, RunParts& parts, const RunOptions& options,
                       std::function<void()> save)
    : log_(log), parts_(parts), options_(options), save_(std::move(save)) {}

bool GrowingRun::stopped() const {
  return stop_signal() != 0 || (reader_ && reader_->stopped()) || parts_.files.cut_off();
}

void GrowingRun::run(const std::vector<Generation>& known,
                     std::optional<std::chrono::system_clock::time_point> saved_at) {
  for (const Generation& generation : known) {
    if (generation.stage == Generation::Stage::finished) finished_.push_back(generation);
  }
  std::uint64_t from = 0;
  note_seen();
  if (!known.empty()) {
    ReadingPlan plan = plan_reading(log_.file(), log_.rotated_files(oldest_needed(known)), known,
                                    saved_at.value_or(std::chrono::system_clock::time_point{}));
    if (plan.missing) {
      missing_ = plan.missing;
      return;
    }
    from = plan.log_from;
    read_again_ = plan.maybe_again;
    if (read_again_ != 0) parts_.console.print(messages::read_again(log_.name(), read_again_));
    for (const auto& [file, like] : plan.alike)
      parts_.console.print(messages::read_alike(file, like));
    for (const std::string& file : plan.like_log_start)
      parts_.console.print(messages::read_like_log_start(file, log_.name()));
    read_alike_ = !plan.alike.empty() || !plan.like_log_start.empty();
    if (!plan.before.empty()) {
      std::vector<std::string> names;
      for (const ReadingPlan::Step& step : plan.before)
        names.push_back(step.file.name);
      parts_.console.note(messages::rotated(log_.name(), names, plan.before.front().from));
      // The log itself has nothing yet: the writer may still be writing the generation before.
      if (log_.size() == 0 && !plan.before.back().file.gzip) {
        ReadingPlan::Step last = std::move(plan.before.back());
        plan.before.pop_back();
        log_.adopt(std::move(last.file));
        from = last.from;
      }
    }
    for (ReadingPlan::Step& step : plan.before) {
      if (!read_through(std::move(step.file), step.from)) return;
    }
  }
  if (!read_log(from) || !reader_) return;
  route_all(*reader_, parts_);
  if (!options_.follow && start_mark_ && (refused() || !holds(chain_.back().file, *start_mark_)))
    changed_ = true;
  if (options_.follow && !stopped() && reader_->error() == 0) follow();
  for (const Held& held : chain_)
    if (&held != &chain_.back()) note_late_writes(held);
}

std::size_t GrowingRun::mark_at() const {
  assert(reader_ && !chain_.empty() && mark_at_ < chain_.size() &&
         "the mark is in a file the run still holds");
  return reader_->whole_lines_in_previous() ? mark_at_ : chain_.size() - 1;
}

std::optional<std::vector<Generation>> GrowingRun::generations() const {
  if (!reader_ || chain_.empty()) return std::nullopt;
  std::vector<Generation> generations = finished_;
  const std::size_t mark = mark_at();
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    const Generation::Stage stage = i < mark    ? Generation::Stage::finished
                                    : i == mark ? Generation::Stage::reading
                                                : Generation::Stage::begun;
    // A line that began in the generation of the mark goes on in those begun after it: the next
    // run reads them from their start.
    const std::uint64_t position = i == mark ? reader_->whole_lines_end() : 0;
    std::optional<Generation> generation = stage == Generation::Stage::finished
                                               ? finished_generation(chain_[i].file)
                                               : generation_of(chain_[i].file, stage, position);
    if (!generation) return std::nullopt;
    generations.push_back(*generation);
  }
  const std::size_t finished = static_cast<std::size_t>(
      std::count_if(generations.begin(), generations.end(),
                    [](const Generation& g) { return g.stage == Generation::Stage::finished; }));
  if (finished > kFinishedKept)
    generations.erase(generations.begin(), generations.begin() + (finished - kFinishedKept));
  return generations;
}

bool GrowingRun::still_reading_the_log() {
  if (chain_.empty() || !chain_.back().checked) return true;
  if (chain_.back().checked->still_holds_last_read()) return true;
  if (!options_.follow) changed_ = true;
  return false;
}

std::optional<InputSource> GrowingRun::source_of(Held& held, std::uint64_t from, bool unlimited,
                                                 bool checked) {
  std::optional<InputSource> source;
  if (held.file.gzip) {
    held.gzip = std::make_unique<GzipSource>(held.file.fd.get());
    source = gzip_source(*held.gzip, held.file.fd.get(), from);
  } else {
    source = file_source(held.file.fd.get(), from);
    if (checked) {
      // A run held up while its log was copied and truncated, and the new log written past
      // where it read, would read on in the new log at the old one's offsets: lines that a
      // record could claim, in place of the copy's.
      held.checked = std::make_unique<CheckedReads>(held.file.fd.get(), from);
      source->through = held.checked.get();
    }
  }
  if (!source) return std::nullopt;
  if (!held.file.gzip && !unlimited)
    held.read_to = from + source->limit + (source->sub_after_limit ? 1 : 0);
  if (unlimited) source->limit = InputSource{}.limit;
  source->unended_waits = true;
  source->stop = stop_request();
  return source;
}

// Goes on in `file` from `from`: the generation after the one read, or, when `same_generation`,
// the copy of the one read, at the same offsets. The mark stays where the last whole line ended.
bool GrowingRun::read_on_in(LogFile file, std::uint64_t from, bool same_generation, bool unlimited,
                            bool checked) {
  Held held{std::move(file), nullptr, nullptr};
  std::optional<InputSource> source = source_of(held, from, unlimited, checked);
  if (!source) {
    error_ = EIO;  // it holds fewer bytes than were read of it, or cannot be inflated
    failed_name_ = held.file.name;
    return false;
  }
  if (!reader_) {
    chain_.push_back(std::move(held));
    mark_at_ = chain_.size() - 1;
    reader_.emplace(*source, parts_.buffer);
    reader_->listen(&parts_.listener);
    return true;
  }
  mark_at_ = mark_at();
  if (same_generation) {
    chain_.back() = std::move(held);
  } else {
    chain_.push_back(std::move(held));
  }
  reader_->go_on_in(*source);
  return true;
}

bool GrowingRun::read_through(LogFile file, std::uint64_t from, bool same_generation) {
  if (!read_on_in(std::move(file), from, same_generation)) return false;
  route_all(*reader_, parts_);
  return !stopped() && reader_->error() == 0;
}

void GrowingRun::note_seen() {
  seen_.reset();
  const LogFile file = log_.file();
  if (file.fd.get() < 0) return;
  // Its time first: a copy made after the bytes are marked is written no earlier.
  const std::optional<LogMark> mark = mark_of(file, size_now(file));
  if (!mark) return;
  seen_ = Seen{file.device, file.inode, *mark, file.modified,
               std::chrono::system_clock::now() - std::chrono::seconds(1)};
}

// The log was copied and truncated after it was seen, before its reading began: the copy that
// holds what was seen, and those made after it, are read from `from` first, and `from` becomes
// the log's start. Where none holds it, that is said. False at a stop or an error.
bool GrowingRun::read_copy_of_seen(std::uint64_t& from) {
  while (seen_) {
    const Seen seen = *std::exchange(seen_, std::nullopt);
    const LogFile live = log_.file();
    // Adopted meanwhile (the log still empty): the file read is another one.
    if (live.device != seen.device || live.inode != seen.inode) return true;
    std::vector<LogFile> rotated = log_.rotated_files(seen.written);
    // Copied again while the copy before was being read (listed under the name it is made under,
    // renamed and the log truncated once it was whole): a copy just read holds what was seen. Read
    // to the end that was seen, none of it is missed, and none is read again from another name.
    const bool read_whole = std::any_of(chain_.begin(), chain_.end(), [&](const Held& held) {
      return !held.file.gzip && held.read_to >= seen.mark.position && held.read_to != 0 &&
             !held.file.same_file(live) && holds(held.file, seen.mark);
    });
    if (read_whole && !holds(live, seen.mark)) {
      from = 0;
      continue;
    }
    const std::vector<Generation> before = read_before(true);
    const std::optional<std::size_t> copy =
        find_copy(rotated, live, seen.mark, seen.since, seen.written, nullptr, before);
    // Truncated and written anew with the same first bytes: the copy holds more than the log.
    if (holds(live, seen.mark) && (!copy || goes_on_as(live, rotated[*copy], 0))) return true;
    if (!copy) {
      parts_.console.print(messages::rotated_away(log_.name(), from));
      lost_ = true;
      from = 0;
      return true;
    }
    note_seen();  // the log as it is now, before the copies are read
    const std::vector<std::size_t> later = later_copies(rotated, *copy, live, seen.since, before);
    std::vector<std::string> names{rotated[*copy].name};
    for (std::size_t i : later)
      names.push_back(rotated[i].name);
    parts_.console.print(messages::rotated(log_.name(), names, from));
    if (!read_through(std::move(rotated[*copy]), from)) return false;
    for (std::size_t i : later) {
      if (!read_through(std::move(rotated[i]), 0)) return false;
    }
    from = 0;
  }
  return true;
}

// The log itself: without following, as far as it reached when opened. After a finished log, as
// its going on.
bool GrowingRun::read_log(std::uint64_t from) {
  if (!read_copy_of_seen(from)) return false;
  LogFile live = log_.file();
  start_mark_ = quiet_mark_ = mark_of(live, from);
  // A copy made of it is made after this: the file times lag the clock by a tick at most.
  log_since_ = std::chrono::system_clock::now() - std::chrono::seconds(1);
  log_written_ = live.modified;
  read_on_in(std::move(live), from, false, options_.follow, true);
  return true;
}

// A renamed log that grew after it was read to its end: those lines are in no file, and the
// state, which keeps it as finished, will not have them read.
void GrowingRun::note_late_writes(const Held& held) {
  if (!held.finished_at || size_now(held.file) <= *held.finished_at) return;
  parts_.console.print(messages::written_after_rotation(held.file.name, *held.finished_at));
  lost_ = true;
}

// Generations read before the mark's are finished: the state keeps their record, not their files.
void GrowingRun::drop_finished() {
  const std::size_t mark = mark_at();
  if (mark == 0) return;
  for (std::size_t i = 0; i < mark; ++i) {
    note_late_writes(chain_[i]);
    if (std::optional<Generation> generation = finished_generation(chain_[i].file))
      finished_.push_back(*generation);
  }
  if (finished_.size() > kFinishedKept)
    finished_.erase(finished_.begin(), finished_.end() - kFinishedKept);
  chain_.erase(chain_.begin(), chain_.begin() + static_cast<std::ptrdiff_t>(mark));
  mark_at_ -= std::min(mark_at_, mark);
}

}  // namespace vorpalog
