// The tool's messages on standard output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "io/sys/wait.h"

namespace vorpalog {

// Unbuffered on a terminal, so that a message without a line break ("Working...") shows at
// once; block-buffered into a file or a pipe. A console that cannot be written to is ignored:
// it must never stop the splitting. One that takes nothing for now (a pipe into a pager that
// does not read) is waited for, until `stop` is asked and its grace is over; what it has not
// taken then is dropped. The descriptor may be shared with other processes, so it is never
// made non-blocking: it is written in pieces that a pipe with room takes whole.
class Console {
 public:
  Console(int fd, const Stop& stop);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool is_terminal() const { return !buffered_; }

  void print(std::string_view text);
  // A text that tells how the run goes rather than what went wrong: printed as `print` does,
  // unless notes were muted.
  void note(std::string_view text) {
    if (!notes_muted_) print(text);
  }
  void mute_notes() { notes_muted_ = true; }
  bool notes_muted() const { return notes_muted_; }
  // Whether the last text printed ended its line (true before any).
  bool at_line_start() const { return ends_line_; }
  void flush();

  // Called before the console waits for a reader that takes nothing for now, so that the run can
  // put what it read into its files first: a run killed while the console holds it then loses
  // no line it read. Not called again from within itself.
  void on_stall(std::function<void()> hook) { stall_ = std::move(hook); }

  // On a terminal only: shows `status` in place of the status shown before, on a line of its own
  // below the text printed last, or right after that text when it was allowed to follow it
  // (allow_status_here). The next print wipes it first; a line opened for it takes the place of
  // the line break that the next text begins with, so the messages stand as they would without
  // it. A status that does not fit on its line is not shown.
  void show_status(std::string_view status);

  // The text printed last ("Working...") is one the status may follow on its line, until the
  // next print.
  void allow_status_here() { status_may_follow_ = true; }

 private:
  void wipe_status();
  void write(std::string_view text);

  int fd_;
  StopGrace grace_;
  std::function<void()> stall_;
  bool stalled_ = false;  // inside the stall hook
  bool buffered_;
  std::string pending_;
  std::size_t column_ = 0;        // on a terminal: bytes printed since the last line break
  std::size_t status_bytes_ = 0;  // of the status on screen, 0 when none
  bool status_may_follow_ = false;
  bool opened_line_ = false;  // a line break was written for the status, in place of the next
  bool notes_muted_ = false;
  bool ends_line_ = true;
};

}  // namespace vorpalog
