// What the output files are called and what they hold besides the input's own lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/line.h"
#include "routing/task_kind.h"

namespace vorpalog {

// Every line that no registered task claims; in the current directory, as the task logs.
constexpr std::string_view kMainLogName = "vorpam.log";

// "vorpac3.log" for client task 3, "vorpas3.log" for server task 3.
std::string task_log_name(TaskKind kind, std::int32_t number);

// Every line break goes into the output files as a carriage return and a line feed.
constexpr std::string_view kFileLineBreak = "\r\n";

// The line written, after an empty line, before a task's first line after each registration:
// the first 18 bytes of that line, its line break too when the line is that short, and
// "Outgoing call" for a client or "Incoming call" for a server. Built whole, without its own
// line break, so that it reaches the file as one unit.
class CallHeader {
 public:
  static constexpr std::size_t kLineBytes = 18;

  CallHeader(TaskKind kind, const LineView& line);

  std::string_view bytes() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 2 * kFileLineBreak.size() + kLineBytes + 16> bytes_;
  std::size_t size_ = 0;
};

}  // namespace vorpalog
