/*
 * Stores one kind's slots by number, with an ordered set of (id, number) pairs beside them for
 * look-ups by id; both change together.
 */
#include "routing/task_table.h"

#include <cassert>
#include <limits>

namespace vorpalog {

TaskSlot* TaskTable::lowest_holding(std::int32_t id) {
  // The smallest possible number makes the search land on the id's first pair: with (7,9), (8,1),
  // (8,4), id 8 finds slot 1.
  const auto found = holders_.lower_bound({id, std::numeric_limits<std::int32_t>::min()});
  if (found == holders_.end() || found->first != id) return nullptr;
  return &slots_.find(found->second)->second;
}

std::int32_t TaskTable::empty_slot(std::int32_t number) {
  const auto found = slots_.find(number);
  assert(found != slots_.end() && "only a registered slot is emptied");
  const std::int32_t id = found->second.id;
  holders_.erase({id, number});
  slots_.erase(found);
  return id;
}

std::optional<std::int32_t> TaskTable::fill(std::int32_t number, std::int32_t id) {
  const auto [entry, added] = slots_.try_emplace(number);
  TaskSlot& slot = entry->second;
  std::optional<std::int32_t> previous;
  if (added) {
    slot.kind = kind_;
    slot.number = number;
  } else {
    previous = slot.id;
    // The old pair goes while slot.id still holds the old id, or it would stay behind as a false
    // holder.
    holders_.erase({slot.id, number});
  }
  slot.id = id;
  slot.fresh = true;
  holders_.insert({id, number});
  return previous;
}

}  // namespace vorpalog
