// The tool's messages on standard output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "io/wait.h"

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
  void flush();

  // Called before the console waits for a reader that takes nothing for now, so that the run can
  // put what it read into its files first: a run killed while the console holds it then loses
  // no line it read. Not called again from within itself.
  void on_stall(std::function<void()> hook) { stall_ = std::move(hook); }

  // On a terminal only: shows `status` right after the text printed last, in place of the
  // status shown before. The next print wipes it first, so the messages land where they would
  // without it. A status that does not fit on the current line is not shown.
  void show_status(std::string_view status);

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
};

}  // namespace vorpalog
