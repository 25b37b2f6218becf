/*
 * Checks a saved state in one pass over its tasks, comparing each with the one before, and then
 * looks up each current task among them. An empty state with no current task fits any slot counts.
 */
#include "routing/router_state.h"

#include <algorithm>

namespace vorpalog {

bool fits(const RouterState& state, std::int64_t client_slots, std::int64_t server_slots) {
  const auto slots = [&](TaskKind kind) {
    return kind == TaskKind::Client ? client_slots : server_slots;
  };
  const TaskState* before = nullptr;
  for (const TaskState& task : state.tasks) {
    if (task.number < 0 || task.number >= slots(task.kind)) return false;
    // Strictly ascending order also rules out duplicates: client 2 twice fails, while client 5
    // followed by server 0 passes.
    if (before != nullptr && (kind_index(task.kind) < kind_index(before->kind) ||
                              (task.kind == before->kind && task.number <= before->number))) {
      return false;
    }
    before = &task;
  }
  for (const TaskKind kind : {TaskKind::Client, TaskKind::Server}) {
    const std::optional<std::int32_t> current = state.current[kind_index(kind)];
    if (current && std::none_of(state.tasks.begin(), state.tasks.end(), [&](const TaskState& task) {
          return task.kind == kind && task.number == *current;
        })) {
      return false;
    }
  }
  return true;
}

}  // namespace vorpalog
