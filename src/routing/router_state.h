// What the router has learned from the lines so far: all that a later run needs to go on as if
// the two runs were one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "routing/task_kind.h"

namespace vorpalog {

struct TaskState {
  TaskKind kind = TaskKind::Client;
  std::int32_t number = 0;
  std::int32_t id = 0;
  bool fresh = false;  // its call header is still to come

  bool operator==(const TaskState&) const = default;
};

struct RouterState {
  // The id that a line without a number between its brackets takes.
  std::int32_t line_id = 0;
  // Per kind, the task number whose slot took that kind's latest line: a line for another slot
  // is a switch.
  std::array<std::optional<std::int32_t>, 2> current{};
  // Every registered task, clients first, each kind by number.
  std::vector<TaskState> tasks;

  bool operator==(const RouterState&) const = default;
};

// Whether `state` could have been learned with these slot counts: every task a number the
// registry accepts, each once, clients first and each kind by number, and each current task
// registered. A state read from a file is checked before it is restored.
bool fits(const RouterState& state, std::int64_t client_slots, std::int64_t server_slots);

}  // namespace vorpalog
