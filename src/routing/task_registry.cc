/*
 * Keeps the id index in step with the two tables: a table changes first, then each affected id is
 * looked up again.
 */
#include "routing/task_registry.h"

#include <algorithm>

namespace vorpalog {

std::int64_t slot_count(std::int32_t max) {
  // Widened before adding, so the largest 32-bit `max` does not overflow.
  return std::max<std::int64_t>(max, -1) + 1;
}

TaskRegistry::TaskRegistry(std::int64_t client_slots, std::int64_t server_slots)
    : tables_{TaskTable(TaskKind::Client, client_slots),
              TaskTable(TaskKind::Server, server_slots)} {}

void TaskRegistry::register_task(TaskKind kind, std::int32_t number, std::int32_t id) {
  // The old id may pass to another slot: if clients 2 and 5 hold 9 and client 2 moves to 11,
  // client 5 takes 9.
  if (const auto previous = tables_[kind_index(kind)].fill(number, id)) reindex(*previous);
  reindex(id);
}

void TaskRegistry::reindex(std::int32_t id) {
  TaskSlot* slot = tables_[kind_index(TaskKind::Client)].lowest_holding(id);
  if (slot == nullptr) slot = tables_[kind_index(TaskKind::Server)].lowest_holding(id);
  index_.set(id, slot);
}

}  // namespace vorpalog
