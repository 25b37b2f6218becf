#include "routing/task_table.h"

namespace vorpalog {

std::optional<std::int32_t> TaskTable::fill(std::int32_t number, std::int32_t id) {
  const auto [entry, added] = slots_.try_emplace(number);
  TaskSlot& slot = entry->second;
  std::optional<std::int32_t> previous;
  if (added) {
    slot.number = number;
  } else {
    previous = slot.id;
    const auto old = holders_.find(slot.id);
    old->second.erase(number);
    if (old->second.empty()) holders_.erase(old);
  }
  slot.id = id;
  slot.fresh = true;
  holders_[id].emplace(number, &slot);
  return previous;
}

}  // namespace vorpalog
