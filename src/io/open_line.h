// Where an output file stands against the end of its last line.
#pragma once

#include <cstdint>

namespace vorpalog {

// A line too long for the reader arrives in pieces, and its first pieces may be written before
// its end comes; a write-out may also leave a line's start in the file and its end waiting. This
// follows such a line, so that a file that fails, or a run that stops, can take it back out and
// no file is left ending inside a line.
class OpenLine {
 public:
  // A piece of a line came without the line's end.
  void piece_arrived(std::uint64_t bytes) { open_ += bytes; }

  // The line's end came. What the file holds of it stays torn until the waiting bytes are
  // written.
  void line_ended() {
    open_ = open_in_file_ = 0;
    skipping_ = false;
  }

  // Every waiting byte reached the file.
  void waiting_written() { torn_ = open_in_file_ = open_; }

  // The file was cut back to its last line break, and the open line's waiting bytes were taken
  // back out: the line is gone.
  void line_taken_back() {
    if (open_in_file_ > 0) torn_ = 0;
    open_ = open_in_file_ = 0;
  }

  // The waiting bytes were lost and the file cut back to its last line break: the rest of a line
  // whose start was lost is dropped as it comes, also when it was lost in an earlier failure.
  void start_lost() {
    skipping_ = skipping_ || open_ > 0;
    open_ = open_in_file_ = torn_ = 0;
  }

  // The file's start of the open line cannot be taken back (a FIFO took it), nor can the line
  // be made whole elsewhere: its rest is dropped as it comes.
  void skip_rest() {
    skipping_ = true;
    open_ = open_in_file_ = torn_ = 0;
  }

  // Another file's waiting bytes, with their open line, were handed to this one after its own,
  // and what that file held of its last line was copied to this one's end (`torn_copied`). Only
  // one line is ever unfinished: when it is this file's own, the other file hands over at most a
  // line whose end has come, and this file keeps following its own.
  void took_over(const OpenLine& from, bool torn_copied) {
    if (torn_copied) {
      torn_ = from.torn_;
      open_in_file_ = from.open_in_file_;
    }
    if (from.open_ > 0) open_ = from.open_;
  }

  // Every waiting byte reached the file but those of the open line, which all still wait.
  void lines_written() { torn_ = 0; }

  // Bytes of the line whose end has not come; 0 when there is none.
  std::uint64_t open_bytes() const { return open_; }
  // Of those, the bytes the file holds already.
  std::uint64_t open_bytes_in_file() const { return open_in_file_; }
  // Bytes the file holds after its last line break.
  std::uint64_t torn_bytes() const { return torn_; }
  // Whether the pieces that come are the rest of a line whose start was lost.
  bool skipping() const { return skipping_; }

 private:
  std::uint64_t open_ = 0;
  std::uint64_t open_in_file_ = 0;  // 0, or torn_ when the torn bytes are the open line's
  std::uint64_t torn_ = 0;
  bool skipping_ = false;
};

}  // namespace vorpalog
