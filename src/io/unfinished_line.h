// The one line whose end has not come, and its start kept in a file of the run's own.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "io/result.h"
#include "io/unique_fd.h"
#include "io/wait.h"
#include "io/write_all.h"

namespace vorpalog {

// A line longer than the reader's buffer comes in pieces. Its bytes wait at the end of its file's
// chain (the tail); when the buffers need room, or the input pauses, the tail goes into a private
// file of this run instead of into the shared one. When the line's end comes, the whole line goes
// into its log in one write-out: the chain's bytes before it, the kept start, the tail. So a
// shared file only ever receives whole lines, whatever stops the run, and no lock is held while
// the line's end is awaited.
//
// The private file is made in the output folder without a name (O_TMPFILE), so that nothing is
// left behind whatever kills the run; where the file system cannot do that, under a name that is
// removed at once.
//
// The input is read in order, so only one line is ever unfinished: its pieces come one after
// the other, and nothing else is appended until its end.
class UnfinishedLine {
 public:
  explicit UnfinishedLine(FileCalls& calls) : calls_(calls) {}

  // The file at whose end the line stands; -1 when there is none.
  int log() const { return log_; }
  // Its end has not come.
  bool open() const { return open_; }
  // The input ended inside it: it goes out as it is, without a line break.
  bool unended() const { return unended_; }
  // Its start was lost: the pieces that come are dropped, up to its end.
  bool skipping() const { return skipping_; }
  // Bytes at the end of the file's chain that go after the kept start: the line's latest pieces,
  // and once its end has come, its end.
  std::uint64_t tail() const { return tail_; }
  // Bytes of its start kept in the private file.
  std::uint64_t kept() const { return kept_; }

  // A piece of the line, without its end, was appended to the file `log`.
  void piece(int log, std::uint64_t bytes);
  // The line's last piece, with its end, was appended. Returns whether the line must be written
  // out now, its start being kept aside; else it is over, whole in the chain.
  bool ended(std::uint64_t bytes);
  // The input ended inside the line: it is written as it is.
  void left_unended();

  // The tail, `iov[0, count)`, goes after the kept start. Returns the error when it could not be
  // kept: the line is then lost, and its pieces to come are dropped.
  Errno keep_tail(iovec* iov, int count);

  // Appends the kept start to `fd`, through a buffer: the system's copies refuse a file opened
  // for appending, and a copy to an offset could overwrite what a writer without a lock appended.
  Written copy_to(int fd, StopGrace* grace);

  // A failed task log handed the line, its tail with the rest of its chain, to the file `log`.
  void moved_to(int log);
  // Its start was lost: the rest of it is dropped as it comes.
  void lose();
  // The line is in its file, or taken back: none is unfinished.
  void clear();

 private:
  Errno make_file();

  FileCalls& calls_;
  UniqueFd file_;
  std::unique_ptr<char[]> buffer_;  // for copying, made with the file
  int log_ = -1;
  bool open_ = false;
  bool unended_ = false;
  bool skipping_ = false;
  std::uint64_t tail_ = 0;
  std::uint64_t kept_ = 0;
};

}  // namespace vorpalog
