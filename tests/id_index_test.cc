#include "routing/id_index.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

namespace vorpalog {
namespace {

// Random sets and removals over few ids that share home positions, checked after every step
// against a plain map: removal must never hide an entry placed beyond the removed one.
TEST(IdIndex, AgreesWithAMapThroughGrowthAndRemoval) {
  std::vector<TaskSlot> slots(8);
  IdIndex index;
  std::map<std::int32_t, TaskSlot*> model;
  std::mt19937 rng(7);
  // Under the index's present hash these ids crowd both ends of a small table, so that runs of
  // entries wrap around its end; any other hash only spreads them.
  const auto pick_id = [&] {
    const std::uint32_t top = std::array<std::uint32_t, 4>{30, 31, 0, 1}[rng() % 4];
    const std::uint32_t hash = top << 27 | (rng() % 4) << 20;
    return static_cast<std::int32_t>(hash * 0x0E8B2F51u);  // 0x9E3779B1 times this is 1
  };
  for (int step = 0; step < 100000; ++step) {
    const std::int32_t id = pick_id();
    TaskSlot* slot = rng() % 3 == 0 ? nullptr : &slots[rng() % slots.size()];
    index.set(id, slot);
    if (slot) {
      model[id] = slot;
    } else {
      model.erase(id);
    }
    const std::int32_t probe = pick_id();
    const auto want = model.find(probe);
    ASSERT_EQ(index.find(probe), want == model.end() ? nullptr : want->second)
        << "step " << step << " id " << probe;
  }
}

}  // namespace
}  // namespace vorpalog
