// The tool at the end of a FIFO that a test writes into, and a way to wait for what it does
// meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "io/sys/unique_fd.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog::test {

// True once `holds` is, looking every few milliseconds until `deadline`.
bool eventually(const std::function<bool()>& holds, std::chrono::steady_clock::duration deadline);

// The tool reading a FIFO, with the test holding its write end. It works in a fresh folder, or
// in `work` when one is given (the folder of another run); `args` come after the FIFO's name.
class Stream {
 public:
  explicit Stream(const std::vector<std::string>& args = {}, const ToolOptions& options = {},
                  const std::filesystem::path& work = {});

  void send(std::string_view bytes);
  // Whether the tool has taken everything sent.
  bool taken() const;
  std::string file(std::string_view name) const { return read_file(work / name); }
  std::string console() const { return read_file(dir / "console"); }

  TempDir dir;
  std::filesystem::path work;
  std::filesystem::path fifo = dir / "fifo";
  pid_t pid = -1;
  UniqueFd writer;
};

}  // namespace vorpalog::test
