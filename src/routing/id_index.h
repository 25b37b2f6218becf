// From a task id to the slot its lines go to.
#pragma once

#include <cstdint>
#include <vector>

#include "routing/task_table.h"

namespace vorpalog {

// Every line is looked up here, so it is one flat table probed linearly from the id's hash. It
// keeps only ids that some slot holds: its size follows the registered tasks, never the number
// of registrations in the log.
class IdIndex {
 public:
  IdIndex();

  // The slot of `id`, null when there is none.
  TaskSlot* find(std::int32_t id) const {
    for (std::size_t at = home(id);; at = (at + 1) & mask_) {
      const Entry& entry = entries_[at];
      if (entry.slot == nullptr) return nullptr;
      if (entry.id == id) return entry.slot;
    }
  }

  // Makes `slot` (null: none) the slot of `id`.
  void set(std::int32_t id, TaskSlot* slot);

 private:
  struct Entry {
    std::int32_t id = 0;
    TaskSlot* slot = nullptr;  // null: the entry is free
  };

  std::size_t home(std::int32_t id) const {
    return (static_cast<std::uint32_t>(id) * 0x9E3779B1u) >> shift_;
  }
  void erase_at(std::size_t at);
  void grow();

  std::vector<Entry> entries_;  // a power of two long, at most half full
  std::size_t mask_ = 0;
  int shift_ = 0;
  std::size_t used_ = 0;
};

}  // namespace vorpalog
