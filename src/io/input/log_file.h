// A file that may hold a generation of the rotated log (the log itself, or a rotated one, plain or
// compressed), and telling what it holds: its first bytes and those before a position.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "io/sys/unique_fd.h"
#include "routing/hash.h"

namespace vorpalog {

// How far into a generation of the log, and its content there: its first bytes and the bytes
// before the position. A file that is the generation by its identity must still hold them (else
// it was truncated, or its inode reused); a copy is known by them alone.
struct LogMark {
  static constexpr std::uint64_t kSampleBytes = 4096;

  std::uint64_t position = 0;      // where the reading goes on
  std::uint64_t head_bytes = 0;    // min(the log's size, kSampleBytes) when marked
  std::uint64_t head = kHashSeed;  // hash of its first head_bytes
  std::uint64_t tail = kHashSeed;  // hash of the min(position, kSampleBytes) bytes before position

  bool operator==(const LogMark&) const = default;
};

// A file that holds a generation of the log, or may: the log itself or a rotated one, plain or
// compressed by gzip.
struct LogFile {
  UniqueFd fd;
  std::string name;  // as the console names it
  std::string path;  // as it was opened, whatever folder the run is in now
  dev_t device = 0;
  ino_t inode = 0;
  bool gzip = false;
  std::chrono::system_clock::time_point modified;
  std::chrono::system_clock::time_point changed;  // its inode: a copy's is when it was made
  // When it was made, the epoch where the file system does not tell: with device and inode, the
  // file, as an inode freed and handed out again (to the mailer's next log) has a birth of its own.
  std::chrono::system_clock::time_point born;

  bool same_file(const LogFile& other) const {
    return device == other.device && inode == other.inode;
  }
};

// `fd` opened as `name`, with what fstat tells of it; fd < 0 when it is not a regular file.
LogFile describe(UniqueFd fd, std::string name);

// Its size now: of a compressed one, on disk, not what it holds.
std::uint64_t size_now(const LogFile& file);

// Read to its end at `read_end`: its last write taken anew, so that the file as read is known by
// when it was last written then, not when it was opened. False, and nothing changed, when it is
// not that long (written on since) or is compressed.
bool note_read_to_end(LogFile& file, std::uint64_t read_end);

// The mark of `file` at `position`; nullopt when the file cannot be read there.
std::optional<LogMark> mark_of(const LogFile& file, std::uint64_t position);
// Whether `file` holds what `mark` was taken of, at least as far as mark.position.
bool holds(const LogFile& file, const LogMark& mark);
// Whether `file` holds the bytes of `copy` past `from` at the same places: a copy made of it that
// it has not been truncated since. False once they differ or `file` ends first.
bool goes_on_as(const LogFile& file, const LogFile& copy, std::uint64_t from);
// How many bytes `file` holds now, inflated when it is compressed; nullopt when they cannot all
// be read.
std::optional<std::uint64_t> content_size(const LogFile& file);
// The same, but for the writer's end-of-file mark, which no mark counts among a log's bytes.
bool ends_at_or_mark(const LogFile& file, std::uint64_t position);

}  // namespace vorpalog
