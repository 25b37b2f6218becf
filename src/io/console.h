// The tool's messages on standard output.
#pragma once

#include <string>
#include <string_view>

namespace vorpalog {

// Unbuffered on a terminal, so that a message without a line break ("Working...") shows at
// once; block-buffered into a file or a pipe. A console that cannot be written to is ignored:
// it must never stop the splitting.
class Console {
 public:
  explicit Console(int fd);
  ~Console() { flush(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void print(std::string_view text);
  void flush();

 private:
  int fd_;
  bool buffered_;
  std::string pending_;
};

}  // namespace vorpalog
