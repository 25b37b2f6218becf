// Reads the input in large blocks and cuts it into lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "io/sys/wait.h"
#include "routing/line.h"

namespace vorpalog {

// What the reader reads through in place of read(2) on its descriptor, a compressed file say:
// the same contract, -1 with errno on a failure, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ssize_t read(char* into, std::size_t bytes) = 0;
  // Makes the last byte read unread, the next read beginning at it again; false where the
  // source cannot go back (an inflated one).
  virtual bool unread_last_byte() { return false; }
};

struct InputSource {
  int fd = -1;
  // Bytes to read at most: a regular file is read only as far as it reached when the run
  // opened it, so a run whose output grows its own input still ends.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Leave out a 0x1A that turns out to be the last byte of the input.
  bool drop_final_sub = false;
  // Not a regular file: a read may wait for a writer (a pipe, a FIFO, a terminal, a socket).
  bool may_block = false;
  // Once it is asked, no more is read: the lines already read are handed on, and an
  // unfinished last line is not, as its end never came.
  Stop stop{};
  // Where in the input the reading starts, for the offsets the reader tells.
  std::uint64_t start = 0;
  // A last line without its end is not handed on at the input's end: the writer is still
  // writing it (a log that grows). It stays in the buffer: go_on() reads on after it, go_on_in()
  // carries it into the file the input goes on in.
  bool unended_waits = false;
  // With a limit: the byte just past it, the file's last when it was opened, is a 0x1A, left out
  // where the input ends there, an ordinary byte where the input goes on after it (go_on_in).
  bool sub_after_limit = false;
  // When set, the bytes come from here, not from fd; it outlives the reading.
  ByteSource* through = nullptr;
};

// Hears how the reading goes, at a cost per block read, never per line.
class ReadListener {
 public:
  virtual ~ReadListener() = default;

  // A read brought `bytes` bytes.
  virtual void read(std::size_t bytes) = 0;

  // An input that may block has nothing more for now: every whole line read so far has been
  // handed on, and the reader is about to wait for the writer.
  virtual void quiet() = 0;

  // A regular file read as far as it reached at its opening, and the line the reading stopped
  // inside has come to its end since: whether to read on to that end. Not when the input is one
  // of the run's own files, which would then grow as fast as it is read.
  virtual bool may_finish_line() { return true; }
};

// A carriage return and line feed, also when the two arrive in different reads, and a lone line
// feed both end a line; a lone carriage return is an ordinary byte. A line that does not fit the
// buffer is handed on in pieces of the buffer's size less one byte (the kept byte may be the CR
// of a CR LF, or a final 0x1A), the later pieces marked as continuations; nothing is lost or
// reordered, and memory stays the buffer's size whatever the line's length.
class LineReader {
 public:
  static constexpr std::size_t kBufferBytes = 256 * 1024;

  // `buffer` must hold more than kReadLimit bytes; the caller allocates it, so that a run can
  // have all its memory before it opens any file.
  LineReader(InputSource source, std::span<char> buffer);

  // The next line or piece; false at the end of the input, after a failed read, when told to
  // stop, or when the file shrank.
  bool next(LineView& line);

  // errno of the read that failed, 0 when the input ended normally.
  int error() const { return error_; }

  // Told to stop before the input ended, or as it ended: a stop that has come by the end counts
  // as first.
  bool stopped() const { return stopped_; }
  // A regular file ended short of the size it had when it was opened: it was truncated while it
  // was read.
  bool shrank() const { return shrank_; }
  // Either of the two: the line whose end had not come is not handed on, as its end may have
  // been on the way.
  bool cut_short() const { return stopped_ || shrank_; }

  // Whether it was cut short after handing on pieces of a line whose end never came: the caller
  // takes them back.
  bool cut_short_inside_line() const { return cut_short() && in_long_line_; }
  // Whether it ended inside a line whose end waits (unended_waits), after handing on its first
  // pieces: the caller takes them back, and the line is read whole again by a later run.
  bool waits_inside_line() const { return ended_ && source_.unended_waits && in_long_line_; }

  // Where in the input the last line handed on with its line break ended (a last line handed on
  // without one, where its bytes ended): a later run over the same input goes on from here.
  std::uint64_t whole_lines_end() const { return whole_end_; }
  // Whether that is still in the file read before go_on_in: no line has ended in this one yet.
  bool whole_lines_in_previous() const { return in_previous_; }
  // Bytes read from the input, from `start` on.
  std::uint64_t read_end() const { return source_.start + read_; }

  // After the input's end, with unended_waits: the input grew, read on.
  void go_on();
  // After the input's end, in a file read without a limit (a followed log) whose last byte read
  // was a 0x1A, which waits with the line it ends: a writer that appends may first take that mark
  // off, as this tool does to its own files. When the file, `size` bytes now, no longer holds it
  // there (it ends before it, or holds another byte), the 0x1A was the mark, not a byte of the
  // line: it is taken out, and the reading goes on from its place. Whether it was.
  bool take_back_removed_mark(std::uint64_t size);
  // After the input's end, with unended_waits: the input goes on in `next` (the next generation
  // of a rotated log, or a copy of this one), as if the two were one input: a last line whose end
  // had not come goes on there. A 0x1A that ended the file before is no longer the input's last
  // byte, so it is a byte of that line, as in the files read one after the other.
  void go_on_in(InputSource next);

  void listen(ReadListener* listener) { listener_ = listener; }
  // Called after each block read, for a test to act, or to slow the reading, amid a long read.
  static inline void (*after_block_read)() = nullptr;

  // A quiet input is told to the listener at most this often, so that a writer that keeps
  // pausing briefly does not cause a write-out per read.
  static constexpr std::chrono::milliseconds kQuietInterval{100};

 private:
  void fill();
  void end_reading(int error);
  std::uint64_t offset_of(std::size_t at) const { return source_.start + read_ - (end_ - at); }
  bool await_input();

  InputSource source_;
  std::span<char> buffer_;
  bool sized_;               // the source's size was known at its opening: it bounds the reading
  std::size_t begin_ = 0;    // first byte not yet handed on
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  bool ended_ = false;
  bool in_long_line_ = false;
  bool overrunning_ = false;  // read on past the limit to the end of the line it cut
  bool in_previous_ = false;  // whole_end_ is in the file read before go_on_in
  std::uint64_t read_ = 0;
  std::uint64_t whole_end_ = 0;
  bool stopped_ = false;
  bool shrank_ = false;
  int error_ = 0;
  ReadListener* listener_ = nullptr;
  std::chrono::steady_clock::time_point last_quiet_{};
};

}  // namespace vorpalog
