// Which task each id belongs to, learned from the registration lines.
#pragma once

#include <array>
#include <cstdint>

#include "routing/id_index.h"
#include "routing/task_kind.h"
#include "routing/task_table.h"

namespace vorpalog {

// Slots for task numbers 0 to `max`; a `max` below -1 counts as -1: no slot.
std::int64_t slot_count(std::int32_t max);

// Both kinds' tables, and the index that every line is looked up in. The tables hold what was
// registered; the index is derived from them and kept in step here alone.
class TaskRegistry {
 public:
  // Slot counts are the highest accepted task number plus one, per kind; 0 accepts none.
  TaskRegistry(std::int64_t client_slots, std::int64_t server_slots);

  // The slot that takes the lines of `id`: the lowest client slot that holds it, else the
  // lowest server slot; null when no slot holds it.
  TaskSlot* find(std::int32_t id) const { return index_.find(id); }

  std::int64_t slot_count(TaskKind kind) const { return table(kind).slot_count(); }
  bool accepts(TaskKind kind, std::int32_t number) const { return table(kind).accepts(number); }

  // Registers task `number` of `kind`, which must be accepted, under `id`, replacing what the
  // slot held; its next line gets a call header.
  void register_task(TaskKind kind, std::int32_t number, std::int32_t id);

  // Takes back the registration of task `number` of `kind`, as if it had never come.
  void unregister(TaskKind kind, std::int32_t number) {
    reindex(tables_[kind_index(kind)].empty_slot(number));
  }

  // The slot of task `number` of `kind`, null when it was never registered.
  TaskSlot* slot(TaskKind kind, std::int32_t number) {
    return tables_[kind_index(kind)].slot(number);
  }
  // Every registered slot of `kind`, in no order.
  const auto& slots(TaskKind kind) const { return table(kind).slots(); }

 private:
  const TaskTable& table(TaskKind kind) const { return tables_[kind_index(kind)]; }
  void reindex(std::int32_t id);

  std::array<TaskTable, 2> tables_;
  IdIndex index_;
};

}  // namespace vorpalog
