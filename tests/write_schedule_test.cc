// Which waiting files go out when room is needed, and in what order.
#include "io/output/write_schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vorpalog {
namespace {

using Logs = std::vector<int>;
constexpr int kMain = 0;

TEST(WriteSchedule, TheFullestUntilEnoughIsFreeTheMainLogLastAmongThem) {
  const std::map<int, std::size_t> chunks = {{kMain, 50}, {1, 3}, {2, 40}, {3, 10}, {4, 1}};
  const auto of = [&](int log) { return chunks.at(log); };
  struct Case {
    std::size_t free;
    std::size_t wanted;
    Logs expected;
  };
  const Case cases[] = {
      {0, 50, {kMain}},     // the main log alone frees enough
      {0, 60, {2, kMain}},  // a task log goes before it, however full it is
      {0, 95, {2, 3, kMain}},
      {20, 80, {2, kMain}},            // what is free already counts
      {60, 50, {}},                    // enough is free: nothing is written
      {0, 1000, {2, 3, 1, 4, kMain}},  // not enough even with all: all of them
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fullest_first({1, kMain, 2, 3, 4}, of, c.free, c.wanted, kMain), c.expected)
        << c.free << " free, " << c.wanted << " wanted";
  }
}

TEST(WriteSchedule, TheBatchAndThoseWrittenHereEachPutTheMainLogLast) {
  const auto behind = [](int log) { return log % 2 == 0; };
  const BehindSplit split = split_for_behind({kMain, 1, 2, 3, 4}, behind, kMain);
  EXPECT_EQ(split.behind, (Logs{2, 4, kMain}));
  EXPECT_EQ(split.here, (Logs{1, 3}));
  const BehindSplit without_main = split_for_behind({3, 2, 1}, behind, -1);
  EXPECT_EQ(without_main.behind, (Logs{2}));
  EXPECT_EQ(without_main.here, (Logs{3, 1}));
}

TEST(WriteSchedule, HalfThePoolWaitingIsTheMomentToWriteBehind) {
  EXPECT_FALSE(half_waiting(100, 51, 0));
  EXPECT_TRUE(half_waiting(100, 50, 0));
  EXPECT_FALSE(half_waiting(100, 20, 40));  // chunks in the running batch are not waiting
  EXPECT_TRUE(half_waiting(101, 51, 0));
}

}  // namespace
}  // namespace vorpalog
