#include "io/console/console.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "routing/line.h"

namespace vorpalog {
namespace {

constexpr std::size_t kConsoleBlock = 8192;

std::size_t terminal_columns(int fd) {
  winsize size{};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

}  // namespace

Console::Console(int fd, const Stop& stop) : fd_(fd), grace_(stop), buffered_(::isatty(fd) == 0) {}

Console::~Console() {
  wipe_status();
  flush();
}

void Console::print(std::string_view text) {
  if (!text.empty()) ends_line_ = text.back() == kLineFeed;
  if (!buffered_) {
    wipe_status();
    if (opened_line_ && !text.empty()) {
      if (text.front() == kLineFeed) text.remove_prefix(1);
      opened_line_ = false;
    }
    status_may_follow_ = false;
    write(text);
    const std::size_t last_break = text.rfind(kLineFeed);
    column_ =
        last_break == std::string_view::npos ? column_ + text.size() : text.size() - last_break - 1;
    return;
  }
  pending_.append(text);
  if (pending_.size() >= kConsoleBlock) {
    // Whole pieces only: a pipe gives even a short write a page of its own.
    const std::size_t whole = pending_.size() / PIPE_BUF * PIPE_BUF;
    write(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }
}

void Console::flush() {
  write(pending_);
  pending_.clear();
}

// A pipe that has room takes PIPE_BUF bytes without blocking; a terminal whose output is held
// may block anyway, but then a stop signal interrupts the write.
void Console::write(std::string_view text) {
  while (!text.empty()) {
    if (stall_ && !stalled_ && wait_for(fd_, POLLOUT, 0, {}) == Wait::timed_out) {
      stalled_ = true;
      stall_();
      stalled_ = false;
    }
    if (grace_.wait(fd_, POLLOUT, -1) == Wait::stopped) return;
    const ssize_t written = ::write(fd_, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;  // closed, or its reader went away
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Backspaces and blanks only, no escape sequences, so that any terminal shows it right. The
// cursor stays short of the last column: a terminal wraps there, and a backspace goes back no
// further than the start of its line.
void Console::show_status(std::string_view status) {
  if (buffered_) return;
  // A message's line keeps only the message: a status after it would read as part of it.
  const bool own_line = status_bytes_ == 0 && column_ > 0 && !status_may_follow_;
  if ((own_line ? 0 : column_) + status.size() >= terminal_columns(fd_)) {
    wipe_status();
    return;
  }
  std::string out(status_bytes_, '\b');
  if (own_line) {
    out = "\n";
    column_ = 0;
    opened_line_ = true;
  }
  out += status;
  if (status.size() < status_bytes_) {
    const std::size_t rest = status_bytes_ - status.size();
    out.append(rest, ' ');
    out.append(rest, '\b');
  }
  write(out);
  status_bytes_ = status.size();
}

void Console::wipe_status() {
  if (status_bytes_ == 0) return;
  std::string out(status_bytes_, '\b');
  out.append(status_bytes_, ' ');
  out.append(status_bytes_, '\b');
  write(out);
  status_bytes_ = 0;
}

}  // namespace vorpalog
