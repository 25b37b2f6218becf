// The registered tasks of one kind.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "routing/task_kind.h"

namespace vorpalog {

struct TaskSlot {
  TaskKind kind = TaskKind::Client;
  std::int32_t number = 0;  // the task number, which also names the slot's file
  std::int32_t id = 0;      // id of the task that last registered under this number
  bool fresh = false;       // registered, and its call header not yet in its own file
  // Handle of its task log once the file has opened in this run; kNotOpened before it was tried,
  // -1 after it failed to open.
  static constexpr int kNotOpened = -2;
  int log = kNotOpened;
};

// Only registered slots exist, so the table costs nothing for the numbers a log never uses,
// whatever the slot count; a look-up visits no slot that does not hold the id.
class TaskTable {
 public:
  TaskTable(TaskKind kind, std::int64_t slot_count) : kind_(kind), slot_count_(slot_count) {}

  std::int64_t slot_count() const { return slot_count_; }
  bool accepts(std::int32_t number) const { return number >= 0 && number < slot_count_; }

  // The registered slot of the lowest number that holds `id`, or null.
  TaskSlot* lowest_holding(std::int32_t id);

  // Registers `id` under `number`, which the table accepts, and marks the slot fresh. Returns
  // the id the slot held before, if it was registered.
  std::optional<std::int32_t> fill(std::int32_t number, std::int32_t id);

  // Takes back the registration of `number`, which must be registered; returns the id it held.
  std::int32_t empty_slot(std::int32_t number);

  // The slot of task `number`, null when it was never registered.
  TaskSlot* slot(std::int32_t number) {
    const auto found = slots_.find(number);
    return found == slots_.end() ? nullptr : &found->second;
  }
  // Every registered slot, in no order.
  const std::unordered_map<std::int32_t, TaskSlot>& slots() const { return slots_; }

 private:
  TaskKind kind_;
  std::int64_t slot_count_;
  std::unordered_map<std::int32_t, TaskSlot> slots_;         // by number; nodes never move
  std::set<std::pair<std::int32_t, std::int32_t>> holders_;  // (id, number) of every slot
};

}  // namespace vorpalog
