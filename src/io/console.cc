#include "io/console.h"

#include <unistd.h>

#include "io/write_all.h"

namespace vorpalog {
namespace {
constexpr std::size_t kConsoleBlock = 8192;
}

Console::Console(int fd) : fd_(fd), buffered_(::isatty(fd) == 0) {}

void Console::print(std::string_view text) {
  if (!buffered_) {
    write_all(fd_, text.data(), text.size());
    return;
  }
  pending_.append(text);
  if (pending_.size() >= kConsoleBlock) flush();
}

void Console::flush() {
  write_all(fd_, pending_.data(), pending_.size());
  pending_.clear();
}

}  // namespace vorpalog
