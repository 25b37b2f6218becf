/*
 * Checks the texts shown to the user during and after a run. Progress adds up the bytes given to
 * advance and now and then returns a text of the kind progress_text builds; messages::summary
 * words the final counts. Times are passed in as values, so the tests never wait.
 */
#include "app/progress.h"

#include <gtest/gtest.h>

#include "app/messages.h"

namespace vorpalog {
namespace {

using namespace std::chrono_literals;

TEST(ProgressText, PercentWhenTheSizeIsKnownElseBytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Exact ties show the rounding: 3.5 MiB in 2 s is 1.75, printed 1.8, but 5 GiB in 4 s is 1.25,
  // printed 1.2. A total of 0 counts as complete, and with no time elapsed the rate is left out.
  const struct {
    std::uint64_t read;
    std::optional<std::uint64_t> total;
    std::chrono::milliseconds elapsed;
    std::string text;
  } cases[] = {
      {0, 1000, 1000ms, " 0% at 0 B/s"},
      {999, 1000, 1000ms, " 99% at 999 B/s"},  // not rounded up to a 100% that is not there
      {1000, 1000, 500ms, " 100% at 2.0 KiB/s"},
      {0, 0, 1000ms, " 100% at 0 B/s"},
      {1023, std::nullopt, 1000ms, " 1023 B at 1023 B/s"},
      {3 * kMiB + kMiB / 2, std::nullopt, 2000ms, " 3.5 MiB at 1.8 MiB/s"},
      {5 * 1024 * kMiB, std::nullopt, 4000ms, " 5.0 GiB at 1.2 GiB/s"},
      {10, std::nullopt, 0ms, " 10 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_text(c.read, c.total, c.elapsed), c.text) << c.text;
  }
}

TEST(Progress, QuietForHalfASecondThenAtMostTenTimesASecond) {
  const Progress::Clock::time_point start{};
  Progress progress(std::nullopt, start);
  EXPECT_EQ(progress.advance(100, start), std::nullopt);
  EXPECT_EQ(progress.advance(100, start + 499ms), std::nullopt);
  // The two silent calls still counted: 3 * 100 bytes over 0.5 s is 600 B/s.
  EXPECT_EQ(progress.advance(100, start + 500ms), " 300 B at 600 B/s");
  // Only 99 ms after the last text, so nothing is returned until 600 ms.
  EXPECT_EQ(progress.advance(100, start + 599ms), std::nullopt);
  EXPECT_EQ(progress.advance(100, start + 600ms), " 500 B at 833 B/s");  // counts every block
  EXPECT_EQ(progress.advance(0, start + 650ms), std::nullopt);
}

TEST(SummaryLine, CountsEachDestination) {
  RouteCounts counts;
  EXPECT_EQ(messages::summary(counts, 0),
            "0 lines read: 0 to 0 task logs, 0 to vorpam.log, 0 dropped without brackets.");
  counts = {.to_task_logs = 1, .to_main_log = 0, .dropped = 0};
  EXPECT_EQ(messages::summary(counts, 1),
            "1 line read: 1 to 1 task log, 0 to vorpam.log, 0 dropped without brackets.");
  // The lines read are the sum of the three counts, 700 + 20 + 3 = 723; the 12 is the number of
  // logs and adds nothing.
  counts = {.to_task_logs = 700, .to_main_log = 20, .dropped = 3};
  EXPECT_EQ(messages::summary(counts, 12),
            "723 lines read: 700 to 12 task logs, 20 to vorpam.log, 3 dropped without brackets.");
  EXPECT_EQ(messages::summary(counts, 12, true),
            "723 lines read: 700 to 12 task logs, 20 to vorpam.log, 3 dropped without brackets; "
            "some writes failed, see above.");
}

}  // namespace
}  // namespace vorpalog
