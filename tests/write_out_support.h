// The surroundings of the randomized write-out test: another run appending to the same files,
// and file calls that fail, stop short or would block at random.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/sys/write_all.h"

namespace vorpalog::test {

// Another run in the same folder: it appends a line of its own when it gets the file's lock at
// once, after a line break when the file ends inside a line, as the tool does. It may come from
// either thread of this run, so it keeps its records under a mutex.
class OtherRun {
 public:
  ~OtherRun() { settle(); }

  // `path` names the file; "/proc/self/fd/N" opens the file of descriptor N anew, with a lock of
  // its own. With `linger` it keeps the lock a while after its line, as a run writing out many
  // files does, and lets it go on another thread.
  bool try_append(const std::string& path, const std::string& name, bool linger = false);

  // Lets go of every lock kept.
  void settle();
  const std::map<std::string, std::string>& lines() const { return lines_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> lines_;  // -> the file it went to
  std::vector<std::thread> releases_;
};

// Writes that fail (at once, or after taking part of the bytes, as a filling disk does) or would
// block, at random; the other run trying to get in during every write; and now and then the
// other run starting to write to one of the files, keeping its lock a while. The calls never
// overlap, whichever thread makes them; they draw on a random source of their own, as the test
// goes on meanwhile.
class FlakyCalls final : public FileCalls {
 public:
  FlakyCalls(unsigned seed, unsigned fault_percent, unsigned linger_percent, OtherRun& other,
             const std::vector<std::string>& names)
      : random_(seed),
        fault_percent_(fault_percent),
        linger_percent_(linger_percent),
        other_(other),
        names_(names) {}

  ssize_t writev(int fd, const iovec* iov, int count) override;

  int got_in() const { return got_in_; }

 private:
  std::mt19937 random_;
  unsigned fault_percent_;
  unsigned linger_percent_;
  OtherRun& other_;
  const std::vector<std::string>& names_;
  bool fail_next_ = false;
  int got_in_ = 0;
};

// The lines of a file's contents, without their line breaks; the last one may lack its break.
std::vector<std::string_view> file_lines(std::string_view contents);

}  // namespace vorpalog::test
