// The generations of a rotated log that runs have read, and finding them again: by identity, or
// by content where a copy has another inode; and the generations written since, which no run
// has seen yet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/input/growing_log.h"

namespace vorpalog {

class CheckedReads;

// What a state keeps of one generation of the log.
struct Generation {
  enum class Stage {
    finished,  // read to its end: never read again
    reading,   // the mark: read as far as mark.position, after a whole line
    begun,     // after the one reading: holds bytes of a line whose end has not come yet
  };
  Stage stage = Stage::reading;
  // The file that held it when the state was saved; 0 and 0 when it is known by its content alone
  // (a state saved by the version before, which kept no identity).
  dev_t device = 0;
  ino_t inode = 0;
  // When that file was made; the epoch when unknown (a file system that does not tell, a state
  // saved before it was kept): then device and inode alone tell the file.
  std::chrono::system_clock::time_point born{};
  // When it was last written, as the run that saved the state saw it; the epoch when unknown.
  std::chrono::system_clock::time_point modified{};
  LogMark mark;  // its first bytes; for the one reading, where the reading stands

  bool known_by_identity() const { return device != 0 || inode != 0; }
  bool operator==(const Generation&) const = default;
};

// The finished generations a state keeps, the latest: enough that a rotation that renames,
// compresses or copies them again is not taken for new ones.
constexpr std::size_t kFinishedKept = 8;

struct ReadingPlan {
  struct Step {
    LogFile file;
    std::uint64_t from = 0;
  };
  // The generations to read before the log itself, oldest first.
  std::vector<Step> before;
  // Where the log itself is read from: from its start unless it is a generation the state knows.
  std::uint64_t log_from = 0;
  // A generation not read to its end that is nowhere: nothing is to be read.
  std::optional<Generation> missing;
  // The log's first bytes that were read before, as this many bytes of the generation it was,
  // and that it may hold again as a new log (truncated and written anew byte for byte): read
  // again, so that none is lost, and may be in the files twice.
  std::uint64_t maybe_again = 0;
  // Rotated files read as generations of their own that hold just the bytes of one the state
  // knows, and were written after it: a later generation with the same bytes (the banner alone),
  // or a copy that did not keep its time. Which cannot be known: read, so that none is lost, and
  // their lines may be twice. Each with the name of the file it is alike.
  std::vector<std::pair<std::string, std::string>> alike;
  // Rotated files that hold just the log's first bytes but were last written before the log was:
  // a generation let go before the log was truncated and began with the same bytes (the rest of a
  // line of one byte repeated), or a copy of the log not made whole yet while the mailer wrote on.
  // Read, so that none is lost, and their lines may be twice.
  std::vector<std::string> like_log_start;
};

// The record of `file` as a generation at that stage, read as far as `position`; nullopt when it
// cannot be read there.
std::optional<Generation> generation_of(const LogFile& file, Generation::Stage stage,
                                        std::uint64_t position);
// The record of `file` as a generation read to its end, as far as its end (inflated, when it is
// compressed: once, as it is finished).
std::optional<Generation> finished_generation(const LogFile& file);

// How old a file may be and still hold a generation of `known` not read to its end, or one written
// since: the earliest that one of those was last written, as the state saw it; the epoch when it
// does not know.
std::chrono::system_clock::time_point oldest_needed(const std::vector<Generation>& known);

// Which files hold what is still to be read of the generations `known` (oldest first), among
// `rotated` and the log's own file `log`. `saved_at` stands in for when the generation read last
// was written, for a state that does not know.
ReadingPlan plan_reading(const LogFile& log, std::vector<LogFile> rotated,
                         const std::vector<Generation>& known,
                         std::chrono::system_clock::time_point saved_at);

// The files among `rotated` that are generations written at `floor` or since, and before
// `until`, and not one of `finished` (by identity and first bytes, or, compressed, by first
// bytes and when it was last written): oldest first. With `until_of`, the file `until` is the
// last write of: one written in that same tick of the file clock is left out only when it holds
// that file's bytes (its own copy); else it is a generation before it, copied away just before
// the file was written anew.
std::vector<LogFile> written_since(
    std::vector<LogFile> rotated, const std::vector<Generation>& finished,
    std::chrono::system_clock::time_point floor,
    std::chrono::system_clock::time_point until = std::chrono::system_clock::time_point::max(),
    const LogFile* until_of = nullptr);

// The copy of the generation `mark` was taken of, among `rotated`: another file that holds it,
// made since `since` (its inode's time) and written no earlier than `of_written` (the time `of`
// was last written when its reading began: an older generation that merely begins as it does
// was last written before), holding the bytes `read` read last too when it is plain, and none of
// the generations `read_before` (by identity and last write: the copy of the one before, made in
// the tick of the file clock that the log's first write after it fell in, passes by its time;
// or, compressed since it was read, by that time and the bytes its record has to its end); the
// first made of several. Nullopt when there is none.
std::optional<std::size_t> find_copy(const std::vector<LogFile>& rotated, const LogFile& of,
                                     const LogMark& mark,
                                     std::chrono::system_clock::time_point since,
                                     std::chrono::system_clock::time_point of_written,
                                     const CheckedReads* read,
                                     const std::vector<Generation>& read_before = {});

// The copies among `rotated` of the log `of` made after `first`, another of them, oldest first:
// written no earlier than it, made since `since`, none of `read_before`, and holding bytes the log
// does not hold at their places (a copy the log still goes on as was not truncated away).
std::vector<std::size_t> later_copies(const std::vector<LogFile>& rotated, std::size_t first,
                                      const LogFile& of,
                                      std::chrono::system_clock::time_point since,
                                      const std::vector<Generation>& read_before);

}  // namespace vorpalog
