#include "io/input/generations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "io/input/input.h"
#include "io/sys/file_time.h"

namespace vorpalog {
namespace {

bool has_identity(const LogFile& file, const Generation& generation) {
  constexpr std::chrono::system_clock::time_point unknown{};
  // An inode freed (gzip removes the file it compressed) and handed out again is another file:
  // its birth tells it, where both are known.
  const bool same_birth =
      generation.born == unknown || file.born == unknown || file.born == generation.born;
  return generation.known_by_identity() && file.device == generation.device &&
         file.inode == generation.inode && same_birth;
}

// A generation's first bytes, without a position to hold.
LogMark head_of(const Generation& generation) {
  LogMark head = generation.mark;
  head.position = 0;
  head.tail = kHashSeed;
  return head;
}

// Whether the record says when the generation was last written (a state of the first version
// did not).
bool knows_when_written(const Generation& generation) {
  return generation.known_by_identity() &&
         generation.modified != std::chrono::system_clock::time_point{};
}
// Whether `file` was last written when `generation` was, as the state saw it: its own file, or a
// compressed copy of it (gzip keeps that time, to the nanosecond). Generations that hold the same
// bytes (the mailer's banner alone) are told apart by it, as each was last written at its own
// time.
bool written_when_saved(const LogFile& file, const Generation& generation) {
  return knows_when_written(generation) && file.modified == generation.modified;
}

// What tells a finished generation: its first bytes and those before its end, where the record
// has its end; its first bytes alone where it has not (a state saved before finished generations
// kept their end). Generations that begin alike (a line that goes on across
// rotations, a banner longer than the first bytes compared) are told apart by their ends.
bool is_finished(const LogFile& file, const Generation& generation) {
  if (!has_identity(file, generation) && !file.gzip) return false;
  // Compressed, it keeps the time it was last written: one written at another time is a later
  // generation that holds the same bytes (the banner alone), not this one again.
  if (!has_identity(file, generation) && knows_when_written(generation) &&
      !written_when_saved(file, generation))
    return false;
  // Compressed, it holds just what was read of it, and ends there: a generation that only begins
  // with those bytes goes on otherwise.
  if (generation.mark.position != 0)
    return holds(file, generation.mark) &&
           (!file.gzip || ends_at_or_mark(file, generation.mark.position));
  // Its first bytes alone: a compressed file that holds more than a short generation's first
  // bytes is another one that begins alike.
  const LogMark head = head_of(generation);
  if (!holds(file, head)) return false;
  return has_identity(file, generation) || head.head_bytes == LogMark::kSampleBytes ||
         ends_at_or_mark(file, head.head_bytes);
}

}  // namespace

std::optional<Generation> generation_of(const LogFile& file, Generation::Stage stage,
                                        std::uint64_t position) {
  const std::optional<LogMark> mark = mark_of(file, position);
  struct stat st {};
  if (!mark || ::fstat(file.fd.get(), &st) != 0) return std::nullopt;
  return Generation{stage, file.device, file.inode, file.born, modified_at(st), *mark};
}

std::optional<Generation> finished_generation(const LogFile& file) {
  return generation_of(file, Generation::Stage::finished, content_size(file).value_or(0));
}

std::chrono::system_clock::time_point oldest_needed(const std::vector<Generation>& known) {
  std::optional<std::chrono::system_clock::time_point> oldest;
  for (const Generation& generation : known) {
    if (generation.stage == Generation::Stage::finished) continue;
    if (!generation.known_by_identity()) return {};
    if (!oldest || generation.modified < *oldest) oldest = generation.modified;
  }
  return oldest.value_or(std::chrono::system_clock::time_point{});
}

namespace {

// Whether `file` is one of the generations `read_before`, by identity and last write, or,
// compressed since it was read (a delayed compression makes NAME.2.gz of the NAME.1 read), by its
// last write, which gzip keeps, and the bytes the record has of it to its end.
bool was_read(const LogFile& file, const std::vector<Generation>& read_before) {
  return std::ranges::any_of(read_before, [&](const Generation& g) {
    if (g.modified != file.modified) return false;
    if (g.device == file.device && g.inode == file.inode) return true;
    return file.gzip && g.mark.position != 0 && holds(file, g.mark) &&
           ends_at_or_mark(file, g.mark.position);
  });
}

}  // namespace

std::optional<std::size_t> find_copy(const std::vector<LogFile>& rotated, const LogFile& of,
                                     const LogMark& mark,
                                     std::chrono::system_clock::time_point since,
                                     std::chrono::system_clock::time_point of_written,
                                     const CheckedReads* read,
                                     const std::vector<Generation>& read_before) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    const LogFile& file = rotated[i];
    if (was_read(file, read_before)) continue;
    if (file.same_file(of) || file.changed < since || file.modified < of_written ||
        !holds(file, mark) || (read != nullptr && !file.gzip && !read->held_by(file.fd.get())))
      continue;
    if (!first || file.modified < rotated[*first].modified) first = i;
  }
  return first;
}

std::vector<std::size_t> later_copies(const std::vector<LogFile>& rotated, std::size_t first,
                                      const LogFile& of,
                                      std::chrono::system_clock::time_point since,
                                      const std::vector<Generation>& read_before) {
  const LogFile& copy = rotated[first];
  std::vector<std::size_t> later;
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    const LogFile& file = rotated[i];
    if (i == first || file.same_file(of) || file.same_file(copy) || file.changed < since ||
        file.modified < copy.modified || file.changed < copy.changed)
      continue;
    if (was_read(file, read_before) || goes_on_as(of, file, 0)) continue;
    later.push_back(i);
  }
  std::ranges::sort(later, [&](std::size_t a, std::size_t b) {
    return std::pair(rotated[a].modified, rotated[a].changed) <
           std::pair(rotated[b].modified, rotated[b].changed);
  });
  return later;
}

ReadingPlan plan_reading(const LogFile& log, std::vector<LogFile> rotated,
                         const std::vector<Generation>& known,
                         std::chrono::system_clock::time_point saved_at) {
  ReadingPlan plan;
  // A first run reads the log itself, from its start: what was rotated before it is not its to
  // read.
  if (known.empty()) return plan;
  // Rotated files that are known generations, or copies of them: never read as new ones.
  std::vector<bool> taken(rotated.size(), false);
  // Files that may be copies of a known generation, or later ones alike; with its name.
  std::vector<std::pair<std::string, std::string>> alike;
  bool log_known = false;
  const auto reading = std::find_if(known.begin(), known.end(), [](const Generation& g) {
    return g.stage == Generation::Stage::reading;
  });
  // Every generation written since the one read last was, as the state saw it, was written after.
  std::chrono::system_clock::time_point floor = saved_at;
  if (reading != known.end() && reading->modified != std::chrono::system_clock::time_point{})
    floor = reading->modified;

  for (const Generation& generation : known) {
    if (generation.stage == Generation::Stage::finished) {
      for (std::size_t i = 0; i < rotated.size(); ++i) {
        if (is_finished(rotated[i], generation)) taken[i] = true;
      }
      continue;
    }
    // The file that is the generation by its identity, still holding what was read of it. A
    // state of the version before knew the log itself only by its content.
    const LogFile* by_identity = nullptr;
    std::size_t by_identity_at = rotated.size();  // none
    if (generation.known_by_identity() ? has_identity(log, generation)
                                       : holds(log, generation.mark)) {
      by_identity = &log;
    } else if (generation.known_by_identity()) {
      for (std::size_t i = 0; i < rotated.size(); ++i) {
        if (!taken[i] && has_identity(rotated[i], generation)) {
          by_identity = &rotated[i];
          by_identity_at = i;
        }
      }
    }
    if (by_identity != nullptr && !holds(*by_identity, generation.mark)) {
      by_identity = nullptr;  // truncated, or its inode reused
      by_identity_at = rotated.size();
    }
    // A copy made since (copied, then truncated; copied and compressed) that holds every byte
    // read of the generation: the first made, if several do.
    const std::chrono::system_clock::time_point since =
        generation.known_by_identity() ? generation.modified
                                       : std::chrono::system_clock::time_point{};
    // Never one last written before the state saw the generation: a copy keeps that time
    // (compressed) or is made later, while an older file that begins alike is another generation.
    std::optional<std::size_t> copy;
    for (std::size_t i = 0; i < rotated.size(); ++i) {
      const LogFile& file = rotated[i];
      if (taken[i] || (by_identity != nullptr && file.same_file(*by_identity)) ||
          file.changed < since || file.modified < since || !holds(file, generation.mark))
        continue;
      if (!copy || file.modified < rotated[*copy].modified) copy = i;
    }
    // The file is still the generation unless the copy shows it was truncated: it is shorter
    // than the copy, or holds other bytes than the copy's past what was read. Only the log itself
    // is truncated by a rotation, but it may be renamed by a later one, truncated as it was: then
    // its copy was made before its last write, while a generation that only begins as it does
    // (the next one, with the mailer's banner) was written after.
    const bool copied_from =
        by_identity != nullptr && copy &&
        (by_identity == &log || rotated[*copy].modified <= by_identity->modified);
    const bool truncated =
        copied_from && !goes_on_as(*by_identity, rotated[*copy], generation.mark.position);
    // A copy that holds nothing past what was read cannot show it, when the file has all those
    // bytes again and more: it went on, or it was truncated and its new lines began with the
    // same bytes (the mailer's banner). Where every byte read was compared (no more than the
    // first bytes of the mark), the file is read from its start: a line may come twice, and is
    // said, rather than one be lost.
    const bool unsure = copied_from && !truncated &&
                        generation.mark.position <= generation.mark.head_bytes &&
                        ends_at_or_mark(rotated[*copy], generation.mark.position) &&
                        size_now(*by_identity) > generation.mark.position;
    // The log copied inside the line the state had begun in it, the copy holding more of the line
    // than was read: the log holds the copy's bytes at their places whether it went on or was
    // truncated and began with the rest of the line (one byte repeated, as a long line of padding
    // may be). Nothing the state recorded tells: it is taken as truncated, the copy read on, the
    // generations written since and the log from its start, and the copy's bytes may be twice,
    // and are said, rather than be lost.
    const bool copied_inside_line = copied_from && !truncated && !unsure && by_identity == &log &&
                                    generation.stage == Generation::Stage::begun &&
                                    !ends_at_or_mark(rotated[*copy], generation.mark.position);
    if (copied_inside_line)
      plan.maybe_again = content_size(rotated[*copy]).value_or(0) - generation.mark.position;
    const LogFile* chosen = nullptr;
    if (by_identity != nullptr && !truncated && !copied_inside_line) {
      chosen = by_identity;
    } else if (copy) {
      chosen = &rotated[*copy];
      by_identity_at = *copy;
    } else {
      plan.missing = generation;
      plan.before.clear();
      return plan;
    }
    // Other copies of it (a copy kept by a rotation that does not truncate, a copy of the copy)
    // hold no byte it does not: they are it, not generations of their own. A file that only
    // begins as it does goes on otherwise. One that holds fewer bytes was made before the last
    // of them was written: a later generation that holds just its first bytes (pieces of one
    // long line) was written after it.
    for (std::size_t i = 0; i < rotated.size(); ++i) {
      const LogFile& file = rotated[i];
      if (taken[i] || file.same_file(*chosen) || !holds(file, generation.mark) ||
          !goes_on_as(*chosen, file, generation.mark.position))
        continue;
      if (file.modified > chosen->modified) {
        if (!ends_at_or_mark(*chosen, content_size(file).value_or(0))) continue;
        // As long, but written after it: a copy (of the log by a rotation that does not truncate
        // it), or, beside a rotated one, as likely a later generation with the same bytes.
        if (chosen != &log) {
          alike.emplace_back(file.name, chosen->name);
          continue;
        }
      }
      taken[i] = true;
    }
    if (chosen == &log) {
      log_known = true;
      plan.log_from = unsure ? 0 : generation.mark.position;
      plan.maybe_again = unsure ? generation.mark.position : 0;
      break;  // nothing can come after the log itself
    }
    // Not the log: one of the rotated files, by its identity or as the copy.
    const std::size_t at = by_identity_at;
    assert(at < rotated.size() && "a generation other than the log is a rotated file");
    taken[at] = true;
    // The mailer writes a generation only after it let the one before go: one written since was
    // written after this one's last write, not just at or after the time the state noted. An
    // older one last written within the same tick of the file clock (rotated just before a first
    // run began) would pass for one written since, and be read after this one.
    floor = std::max(floor, rotated[at].modified);
    if (unsure && chosen == by_identity) {
      plan.before.push_back({std::move(rotated[at]), 0});
      plan.maybe_again = generation.mark.position;
      continue;
    }
    plan.before.push_back({std::move(rotated[at]), generation.mark.position});
  }
  if (log_known) return plan;
  // A copy of the log itself still being made (by a rotation that truncates it next) holds
  // nothing but the log's first bytes, and is written after the log: the log is read whole
  // anyway. One last written before the log, or within the same tick of the file clock, may as
  // well be a generation of its own that the log, truncated since, begins like. An empty one holds
  // nothing to lose (an empty log rotated).
  std::vector<LogFile> left;
  std::vector<std::string> like_log_start;
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    if (taken[i]) continue;
    if (!rotated[i].gzip) {
      const std::optional<LogMark> whole = mark_of(rotated[i], size_now(rotated[i]));
      if (whole && holds(log, *whole)) {
        if (rotated[i].modified > log.modified || whole->head_bytes == 0) continue;
        like_log_start.push_back(rotated[i].name);
      }
    }
    left.push_back(std::move(rotated[i]));
  }
  for (LogFile& file : written_since(std::move(left), {}, floor)) {
    // Said only where it is read as a generation of its own, not where it is a known one.
    for (const auto& [name, like] : alike) {
      if (name == file.name) plan.alike.emplace_back(name, like);
    }
    if (std::ranges::find(like_log_start, file.name) != like_log_start.end())
      plan.like_log_start.push_back(file.name);
    plan.before.push_back({std::move(file), 0});
  }
  return plan;
}

std::vector<LogFile> written_since(std::vector<LogFile> rotated,
                                   const std::vector<Generation>& finished,
                                   std::chrono::system_clock::time_point floor,
                                   std::chrono::system_clock::time_point until,
                                   const LogFile* until_of) {
  std::vector<LogFile> unseen;
  for (LogFile& file : rotated) {
    if (file.fd.get() < 0 || file.modified < floor || file.modified > until) continue;
    if (file.modified == until && (until_of == nullptr || goes_on_as(*until_of, file, 0))) continue;
    const bool read = std::any_of(finished.begin(), finished.end(),
                                  [&](const Generation& g) { return is_finished(file, g); });
    if (!read) unseen.push_back(std::move(file));
  }
  // Written within one tick of the file clock: a rotation that renames moves the oldest first.
  std::sort(unseen.begin(), unseen.end(), [](const LogFile& x, const LogFile& y) {
    if (x.modified != y.modified) return x.modified < y.modified;
    if (x.changed != y.changed) return x.changed < y.changed;
    return x.name < y.name;
  });
  return unseen;
}

}  // namespace vorpalog
