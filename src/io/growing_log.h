// A log that grows while it is read and is rotated now and then: the file its name leads to, and
// the copy that rotation leaves beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "io/result.h"
#include "io/unique_fd.h"
#include "io/wait.h"
#include "routing/hash.h"

namespace vorpalog {

// Which log, and how far into it: a log keeps its first bytes and the bytes it has when it grows,
// while a rotated or truncated one holds others. Both ends of what was read are compared, so that
// a new log that begins as every log of its mailer does is not taken for the old one.
struct LogMark {
  static constexpr std::uint64_t kSampleBytes = 4096;

  std::uint64_t position = 0;      // where the reading goes on
  std::uint64_t head_bytes = 0;    // min(the log's size, kSampleBytes) when marked
  std::uint64_t head = kHashSeed;  // hash of its first head_bytes
  std::uint64_t tail = kHashSeed;  // hash of the min(position, kSampleBytes) bytes before position

  bool operator==(const LogMark&) const = default;
};

// The mark of `fd` at `position`; nullopt when the file cannot be read there.
std::optional<LogMark> mark_of(int fd, std::uint64_t position);
// Whether `fd` is the log `mark` was taken of, read as far as mark.position at least.
bool holds(int fd, const LogMark& mark);

class GrowingLog {
 public:
  GrowingLog() = default;

  // Opens the regular file `name` for reading; EINVAL for anything else. A relative name is
  // taken from the current folder now, whatever folder the run goes on in.
  static Result<GrowingLog> open(const std::string& name);

  int fd() const { return fd_.get(); }
  // As it was given.
  const std::string& name() const { return name_; }
  std::uint64_t size() const;

  // The copy of the log `mark` was taken of, that rotation left under name.1 or name.0 (rotated
  // by renaming, or copied before the log was truncated), opened; its name in `found`. A name
  // that is a link is looked for beside the file it leads to as well.
  UniqueFd find_rotated(const LogMark& mark, std::string& found) const;
  // Whether the file `fd` was written after `moment`, or in the same tick of the file system's
  // clock.
  static bool written_since(int fd, std::chrono::system_clock::time_point moment);
  // The name leads to a new log that is still empty, while the writer may still be writing the
  // old one, `copy`, under its rotated name `copy_name`: that one stays the log until the new one
  // has bytes.
  void adopt(UniqueFd copy, const std::string& copy_name);

  enum class Change {
    none,       // nothing within the time given
    grown,      // more bytes than read
    truncated,  // fewer bytes than read: its content went elsewhere (copied, then cut)
    replaced,   // the name leads to another file, which has bytes: this one was renamed or removed
    stopped,    // a stop was asked
  };
  // Waits until the file holds more or fewer than `read_end` bytes or its name leads to another
  // file that holds bytes, for `within` at most. While the other file is empty, the writer may
  // still be writing to this one, under its new name. Where the system can tell of changes
  // (inotify) it waits for them; else it looks every second.
  Change wait(std::uint64_t read_end, std::chrono::milliseconds within, const Stop& stop);
  Change look(std::uint64_t read_end) const;

  // The name leads to another file now: that one becomes the log, and the old one is handed
  // back, to be read to its end. Fails while the other cannot be read (then `refused_again`
  // tells whether that same file failed before); it is tried again a second later at the soonest.
  Result<UniqueFd> reopen();
  bool refused_again() const { return refused_again_; }

 private:
  void watch();
  void watch_new_file() const;

  struct Refused {
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point at;
  };

  std::string name_;
  std::string path_;      // the name taken from the folder the run started in
  std::string resolved_;  // where path_ leads when it is a link, else empty
  UniqueFd fd_;
  UniqueFd changes_;                // inotify, when the system has it
  std::optional<Refused> refused_;  // the other file the name led to, which could not be read
  bool refused_again_ = false;
};

}  // namespace vorpalog
