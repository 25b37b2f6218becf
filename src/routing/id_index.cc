#include "routing/id_index.h"

#include <bit>

namespace vorpalog {
namespace {

constexpr std::size_t kFirstSize = 16;

}  // namespace

IdIndex::IdIndex()
    : entries_(kFirstSize), mask_(kFirstSize - 1), shift_(32 - std::countr_zero(kFirstSize)) {}

void IdIndex::set(std::int32_t id, TaskSlot* slot) {
  std::size_t at = home(id);
  for (; entries_[at].slot != nullptr; at = (at + 1) & mask_) {
    if (entries_[at].id != id) continue;
    entries_[at].slot = slot;
    if (slot == nullptr) erase_at(at);
    return;
  }
  if (slot == nullptr) return;
  entries_[at] = {id, slot};
  if (++used_ * 2 > entries_.size()) grow();
}

// Closes the gap that a removed entry leaves, so that no probe stops short of an entry placed
// beyond it: later entries of the run move back when their home allows.
void IdIndex::erase_at(std::size_t gap) {
  --used_;
  for (std::size_t at = (gap + 1) & mask_; entries_[at].slot != nullptr; at = (at + 1) & mask_) {
    const std::size_t want = home(entries_[at].id);
    // The entry may fill the gap unless its home lies cyclically in (gap, at].
    const bool home_after_gap = gap <= at ? (gap < want && want <= at) : (gap < want || want <= at);
    if (home_after_gap) continue;
    entries_[gap] = entries_[at];
    entries_[at] = Entry{};
    gap = at;
  }
}

void IdIndex::grow() {
  std::vector<Entry> old(entries_.size() * 2);
  old.swap(entries_);
  mask_ = entries_.size() - 1;
  --shift_;
  for (const Entry& entry : old) {
    if (entry.slot == nullptr) continue;
    std::size_t at = home(entry.id);
    while (entries_[at].slot != nullptr)
      at = (at + 1) & mask_;
    entries_[at] = entry;
  }
}

}  // namespace vorpalog
