// A log that grows while it is read and is rotated now and then: the file its name leads to, and
// the files rotation leaves beside it or in its own folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/input/log_file.h"
#include "io/sys/result.h"
#include "io/sys/unique_fd.h"
#include "io/sys/wait.h"

namespace vorpalog {

class GrowingLog {
 public:
  GrowingLog() = default;

  // Opens the regular file `name` for reading; EINVAL for anything else. Its generations are
  // looked for in `rotated_in` as well, when that is not empty. A relative name is taken from
  // the current folder now, whatever folder the run goes on in. Only a log that is `followed`
  // is watched for changes: a run that ends at the log's end leaves that descriptor to a file.
  static Result<GrowingLog> open(const std::string& name, const std::string& rotated_in = "",
                                 bool followed = true);
  // As open, for a log that is not there yet: waits until its name leads to a file, as the
  // writer may create it any time, and opens that. EINTR when a stop came first; any other
  // failure than a missing file, as open's.
  static Result<GrowingLog> open_once_there(const std::string& name, const std::string& rotated_in,
                                            const Stop& stop);

  int fd() const { return fd_.get(); }
  // As it was given.
  const std::string& name() const { return name_; }
  std::uint64_t size() const;

  // The file read as the log now, described, with a descriptor of its own.
  LogFile file() const;
  // The files that may hold generations of the log, opened, the log's own file left out: those
  // of its folder whose names are the log's name followed by '.', '-' or '_' and anything (`.1`,
  // `-20261218`, `.1.gz`), in the folder of the file a link leads to as well, and every file
  // whose name begins with the log's in the folder given as `rotated_in`.
  // Files last written before `written_since` are left out unopened.
  std::vector<LogFile> rotated_files(
      std::chrono::system_clock::time_point written_since = {}) const;
  // The file `name` (taken from the folder the run is in when the files are listed) is never a
  // generation, whatever its name: the run's own state beside the log.
  void leave_out(std::string name) { left_out_ = std::move(name); }
  // The name leads to a new log that is still empty, while the writer may still be writing the
  // old one, `copy`, a plain file under its rotated name: that one stays the log until the new
  // one has bytes.
  void adopt(LogFile copy);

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
  // Called right after the reopen's look, for a test to change the new log in that window.
  static inline void (*after_reopen_look)() = nullptr;
  // Called as the rotated files are listed (false) and once they are opened (true), for a test to
  // rotate the log in that window.
  static inline void (*around_listing)(bool opened) = nullptr;

 private:
  void watch();
  void watch_new_file() const;

  struct Refused {
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point at;
  };

  std::string name_;
  std::string path_;             // the name taken from the folder the run started in
  std::string resolved_;         // where path_ leads when it is a link, else empty
  std::string rotated_in_;       // as given
  std::string rotated_in_path_;  // taken from the folder the run started in
  std::string left_out_;
  UniqueFd fd_;
  UniqueFd changes_;                // inotify, when the system has it
  std::optional<Refused> refused_;  // the other file the name led to, which could not be read
  bool refused_again_ = false;
  bool followed_ = true;  // watched for changes (inotify) only when it is
};

}  // namespace vorpalog
