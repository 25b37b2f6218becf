/*
 * Names the task logs and builds the call header in a buffer sized for its longest form.
 */
#include "routing/log_files.h"

#include <algorithm>

namespace vorpalog {

std::string task_log_name(TaskKind kind, std::int32_t number) {
  return (kind == TaskKind::Client ? "vorpac" : "vorpas") + std::to_string(number) + ".log";
}

CallHeader::CallHeader(TaskKind kind, const LineView& line) {
  const std::string_view word = kind == TaskKind::Client ? "Outgoing call" : "Incoming call";
  const std::string_view start = line.text.substr(0, kLineBytes);
  const bool short_line = line.line_break && line.text.size() < kLineBytes;
  char* end = std::copy(kFileLineBreak.begin(), kFileLineBreak.end(), bytes_.data());
  end = std::copy(start.begin(), start.end(), end);
  // A finished 10-byte line gives 2 + 10 + 2 + 13 = 27 bytes; one of 18 bytes or more gets no
  // break here, 33 in all.
  if (short_line) end = std::copy(kFileLineBreak.begin(), kFileLineBreak.end(), end);
  end = std::copy(word.begin(), word.end(), end);
  size_ = static_cast<std::size_t>(end - bytes_.data());
}

}  // namespace vorpalog
