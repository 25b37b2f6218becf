// The one line whose end has not come, held apart from every shared file until it does.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/sys/result.h"
#include "io/sys/unique_fd.h"
#include "io/sys/wait.h"
#include "io/sys/write_all.h"
#include "routing/hash.h"

namespace vorpalog {

// A line longer than the reader's buffer comes in pieces. They wait here, not in the file's chain,
// until the line's end comes; then the line goes into its log in the same write-out as the whole
// lines before it. So a shared file only ever receives whole lines, whatever stops the run, and
// no lock is held while the line's end is awaited.
//
// The first kHeldBytes wait in memory; beyond them, the line waits in a private file of the run in
// the output folder, made without a name (O_TMPFILE) so that nothing is left behind whatever
// kills the run, or, where the file system cannot do that, under a name removed at once. Memory
// thus stays bounded however long a line is, and a line of a few megabytes, which a mailer writes
// now and then, costs no more than a short one.
//
// The input is read in order, so only one line is ever unfinished: its pieces come one after the
// other, and nothing else is appended to its file until its end.
class UnfinishedLine {
 public:
  static constexpr std::size_t kHeldBytes = 4 << 20;

  explicit UnfinishedLine(FileCalls& calls) : calls_(calls) {}

  enum class State {
    none,      // no line is unfinished
    open,      // its pieces come, its end has not
    ended,     // its end came: it goes out at once, with its file's waiting lines
    unended,   // the input ended inside it: it goes out as it is
    skipping,  // its start was lost: the pieces that come are dropped, up to its end
  };
  State state() const { return state_; }
  // The file whose line it is, also while its rest is dropped; -1 when there is none.
  int log() const { return log_; }
  bool open() const { return state_ == State::open; }
  bool goes_out() const { return state_ == State::ended || state_ == State::unended; }
  bool unended() const { return state_ == State::unended; }
  bool skipping() const { return state_ == State::skipping; }
  // Its bytes so far.
  std::uint64_t bytes() const { return kept_ + held_bytes_; }
  // Its bytes so far in memory, where all of them are unless the line is longer than
  // kHeldBytes.
  bool all_held() const { return kept_ == 0; }
  iovec held() { return {held_.get(), held_bytes_}; }
  // Adds all its bytes to `hash`, for the journal's record of the write-out it goes in. Returns
  // false when the private file could not be read.
  bool hash_into(SampledHash& hash) const;

  // A piece of the line for the file `log`, without its end. Returns the error when the line
  // could not be kept: it is then lost, and its pieces to come are dropped.
  Errno append(int log, std::string_view piece);
  // Its last piece, and the line break the files take: the line is ready to be written out.
  Errno end(std::string_view piece, std::string_view line_break);
  // The input ended inside the line: it is written as it is.
  void left_unended();

  // Appends the line to `fd`, through plain writes: the system's copies between files refuse a
  // file opened for appending, and a copy to an offset could overwrite what a writer without a
  // lock appended meanwhile. Returns what `fd` took. `at`: where in a regular file it begins.
  Written write_to(int fd, StopGrace* grace, std::optional<std::uint64_t> at = std::nullopt);

  // A failed task log handed its lines over to the file `log`, this one too.
  void moved_to(int log);
  // The line is lost: the rest of it, when it is still to come, is dropped as it comes.
  void lose();
  // The line is in its file, taken back, or its lost rest has all come: none is unfinished.
  void clear();

 private:
  Errno keep(std::string_view more);
  bool make_room();
  Errno make_file();

  FileCalls& calls_;
  UniqueFd file_;
  // The bytes after the kept ones: room for kHeldBytes, made at the first long line and kept.
  struct Unmap {
    void operator()(char* held) const;
  };
  std::unique_ptr<char, Unmap> held_;
  std::size_t held_bytes_ = 0;
  std::uint64_t kept_ = 0;  // the bytes in the file
  int log_ = -1;
  State state_ = State::none;
};

}  // namespace vorpalog
