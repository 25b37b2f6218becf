// What the router writes to: task logs, the main log and the console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorpalog {

enum class TaskKind { Client, Server };

// Every line break goes into the output files as a carriage return and a line feed.
constexpr std::string_view kFileLineBreak = "\r\n";

// "vorpac3.log" for client slot 3, "vorpas3.log" for server slot 3.
std::string task_log_name(TaskKind kind, std::int32_t slot);

// Kept abstract so that the router runs the same over real files and over memory (tests and
// fuzzing). Logs are named by small handles that the implementation hands out.
class RouteOutput {
 public:
  virtual ~RouteOutput() = default;

  // Opens the task log of `slot` for appending; called at the moment the router first switches
  // to it. Returns the log's handle, or -1 when the file cannot be opened.
  virtual int open_task_log(TaskKind kind, std::int32_t slot) = 0;

  // Appends `bytes`, then kFileLineBreak when `line_break` is set. One call is one unit on disk:
  // nothing is written out between its first and last byte.
  virtual void append(int log, std::string_view bytes, bool line_break) = 0;

  // Writes out and closes every task log opened so far.
  virtual void close_task_logs() = 0;

  // Prints a console message.
  virtual void say(std::string_view message) = 0;
};

}  // namespace vorpalog
