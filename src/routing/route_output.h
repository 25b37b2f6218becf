// What the router writes to, and what it has to tell.
#pragma once

#include <cstdint>
#include <string_view>

#include "routing/task_kind.h"

namespace vorpalog {

// Kept abstract so that the router runs the same over real files and over memory (tests and
// fuzzing). Logs are named by small handles that the implementation hands out.
class RouteOutput {
 public:
  virtual ~RouteOutput() = default;

  // Opens the task log of task `number` for appending; called at the moment the router first
  // switches to it. Returns the log's handle, or -1 when the file cannot be opened.
  virtual int open_task_log(TaskKind kind, std::int32_t number) = 0;

  // Appends `bytes`, then the files' line break when `line_break` is set. One call is one unit
  // on disk: nothing is written out between its first and last byte.
  virtual void append(int log, std::string_view bytes, bool line_break) = 0;

  // Appends a call header, `bytes` and the line break, as append does; it is no line of the input.
  virtual void append_header(int log, std::string_view bytes) { append(log, bytes, true); }
};

// What a user must hear about while lines are routed; the words are the caller's.
class RouteEvents {
 public:
  virtual ~RouteEvents() = default;

  // The task log of task `number` could not be opened; its lines go to the main log.
  virtual void task_log_unopenable(TaskKind kind, std::int32_t number) = 0;

  // A registration named a task number outside the kind's table, which has `slot_count` slots.
  virtual void task_not_supported(std::int32_t number, std::int64_t slot_count) = 0;
};

}  // namespace vorpalog
