#include "io/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "io/write_all.h"

namespace vorpalog {
namespace {

constexpr std::size_t kConsoleBlock = 8192;

std::size_t terminal_columns(int fd) {
  winsize size{};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

}  // namespace

Console::Console(int fd) : fd_(fd), buffered_(::isatty(fd) == 0) {}

Console::~Console() {
  wipe_status();
  flush();
}

void Console::print(std::string_view text) {
  if (!buffered_) {
    wipe_status();
    write_all(fd_, text.data(), text.size());
    const std::size_t last_break = text.rfind('\n');
    column_ =
        last_break == std::string_view::npos ? column_ + text.size() : text.size() - last_break - 1;
    return;
  }
  pending_.append(text);
  if (pending_.size() >= kConsoleBlock) flush();
}

void Console::flush() {
  write_all(fd_, pending_.data(), pending_.size());
  pending_.clear();
}

// Backspaces and blanks only, no escape sequences, so that any terminal shows it right. The
// cursor stays short of the last column: a terminal wraps there, and a backspace goes back no
// further than the start of its line.
void Console::show_status(std::string_view status) {
  if (buffered_) return;
  if (column_ + status.size() >= terminal_columns(fd_)) {
    wipe_status();
    return;
  }
  std::string out(status_bytes_, '\b');
  out += status;
  if (status.size() < status_bytes_) {
    const std::size_t rest = status_bytes_ - status.size();
    out.append(rest, ' ');
    out.append(rest, '\b');
  }
  write_all(fd_, out.data(), out.size());
  status_bytes_ = status.size();
}

void Console::wipe_status() {
  if (status_bytes_ == 0) return;
  std::string out(status_bytes_, '\b');
  out.append(status_bytes_, ' ');
  out.append(status_bytes_, '\b');
  write_all(fd_, out.data(), out.size());
  status_bytes_ = 0;
}

}  // namespace vorpalog
