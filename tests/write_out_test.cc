// The write-out path under random faults: appends of whole lines and of long lines in pieces,
// writes that fail, stop short or would block at random, another run of the tool appending to
// the same files between write-outs and while a batch is written on the second thread, and a
// stop at a random moment. Afterwards every file holds whole lines only; each line of this run is
// in exactly one file, or lost only after a reported failure of the main log, or, for a long
// line, of the private file that keeps its start until its end comes; a task log's line
// is in the main log only after the task log's failure was reported, and none of its later lines
// is in its own file; each file has each source's lines in the order they were appended; every
// line of the other run is there once; and the other run never got in while this one was
// writing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/output/output_files.h"
#include "io/sys/unique_fd.h"
#include "io/sys/write_all.h"
#include "test_support.h"
#include "write_out_support.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using test::FlakyCalls;
using test::OtherRun;

// How a run goes: how many task logs it spreads over and how much goes to the main log, how long
// its lines are, how often it writes out at once (as when the input pauses), how often a write
// fails, how often another run starts writing meanwhile.
struct Shape {
  const char* name;
  unsigned seeds;
  int steps;
  int task_logs;
  unsigned main_percent;    // of the lines, whole or long, that go to the main log
  unsigned most_filler;     // bytes of a whole line beyond its number
  unsigned long_percent;    // of the steps: a long line starts
  unsigned most_piece;      // bytes of a long line's piece
  unsigned end_percent;     // of a long line's pieces: its last
  unsigned flush_every;     // steps, on average
  unsigned fault_percent;   // of the writes for each fault: failing, blocking, taking a part
  unsigned linger_percent;  // of the writes
  unsigned stop_every;      // steps, on average
};

// Many write-outs of a few lines each, all on this thread, with faults in one write in eight.
// And megabytes between write-outs, so that half the buffers fill and go to the second thread,
// after each file's first write; faults are rarer there, so that several batches run before one
// fails, and the other run sometimes holds a lock that a batch needs.
// And a log spread over so many task logs that the chunks get small and, when the buffers run
// short, only the fullest files are written: a long line of megabytes has its start written by
// itself, while the other files keep what they hold, among them a task log whose long line has
// ended with its end still waiting; a flush then writes that one, which may fail while the main
// log's own long line is half in the main log. Long lines are most of the steps, in pieces
// larger than the reader's, so that few steps fill the buffers; faults are frequent, as a task
// log's failure has to come at that moment.
const Shape kShapes[] = {
    {"ManyWriteOuts", 60, 400, 5, 17, 3000, 8, 200000, 30, 7, 4, 0, 100},
    {"WritesBehind", 24, 600, 5, 17, 40000, 2, 200000, 30, 60, 1, 4, 600},
    {"ManyFiles", 6, 200, 640, 50, 3000, 30, 900000, 4, 30, 12, 0, 1000},
};

void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.name;
}

// One of this run's lines: where it was sent, and when.
struct Sent {
  std::string name;  // of the file
  int order;         // the step it started at; one line is appended at a time
  int found = 0;     // times it is in the files
};

class WriteOutTest : public ::testing::TestWithParam<Shape> {
 protected:
  test::InTempDir dir_;
};

TEST_P(WriteOutTest, RandomFaultsLeaveWholeLinesInExactlyOnePlace) {
  const Shape& shape = GetParam();
  const std::string main_name(kMainLogName);
  const std::map<std::string, std::string> existing = {
      {main_name, "old main\r\n"}, {"vorpac1.log", "old cut"}, {"vorpac2.log", "old\r\n\x1A"}};
  for (unsigned seed = 1; seed <= shape.seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      fs::remove(entry.path());
    for (const auto& [name, contents] : existing)
      test::write_file(name, contents);
    std::mt19937 random(seed);
    OtherRun other;
    std::vector<std::string> names{main_name};
    for (int task = 0; task < shape.task_logs; ++task)
      names.push_back(task_log_name(TaskKind::Client, task));
    FlakyCalls calls(seed * 7919, shape.fault_percent, shape.linger_percent, other, names);
    volatile std::sig_atomic_t stop_flag = 0;
    OutputFiles files(Stop{&stop_flag, {}}, calls);

    std::vector<int> logs{files.open_main_log().value};
    for (int task = 0; task < shape.task_logs; ++task)
      logs.push_back(files.open_task_log(TaskKind::Client, task));
    std::map<std::string, Sent, std::less<>> meant;
    std::map<std::string, int> reported;  // failed file -> the step whose end reported it
    std::set<int> lost_long;              // long lines reported lost, by the step they started
    int long_start = 0;
    const auto take_failures = [&](int step) {
      for (const FileFailure& failure : files.take_new_failures()) {
        EXPECT_NE(failure.kind, FileFailure::Kind::piece_left) << failure.name;
        if (failure.kind == FileFailure::Kind::line_lost) {
          lost_long.insert(long_start);
        } else {
          reported.emplace(failure.name, step);
        }
      }
    };
    std::string unfinished;  // the long line being appended, empty when none
    int long_log = -1;
    bool stopped = false;
    int step = 0;
    for (; step < shape.steps && !stopped; ++step) {
      const unsigned roll = random() % 100;
      const std::size_t pick =
          random() % 100 < shape.main_percent ? 0 : 1 + random() % shape.task_logs;
      if (!unfinished.empty()) {  // its next piece, or its end
        const bool last = roll < shape.end_percent;
        const std::string piece(random() % shape.most_piece + 1,
                                static_cast<char>('a' + step % 26));
        files.append(logs[long_log], piece, last);
        unfinished += piece;
        if (last) meant[std::exchange(unfinished, "")] = {names[long_log], long_start};
      } else if (roll < shape.long_percent) {
        long_log = static_cast<int>(pick);
        long_start = step;
        unfinished = "long " + std::to_string(step) + " ";
        files.append(logs[long_log], unfinished, false);
      } else if (roll < 80) {
        const std::string line =
            "line " + std::to_string(step) + " " + std::string(random() % shape.most_filler, '.');
        files.append(logs[pick], line, true);
        meant[line] = {names[pick], step};
      }
      if (random() % shape.flush_every == 0) files.flush();
      if (roll % 5 == 0) other.try_append(names[pick], names[pick]);
      if (random() % shape.stop_every == 0) {  // as the run does when a stop signal comes
        stop_flag = SIGTERM;
        if (!unfinished.empty()) files.drop_unfinished_line();
        stopped = true;
      }
      take_failures(step);
    }
    if (!unfinished.empty() && !stopped) {
      files.append(logs[long_log], "end", true);
      meant[unfinished + "end"] = {names[long_log], long_start};
      unfinished.clear();
    }
    files.close_all();
    take_failures(step);
    other.settle();

    EXPECT_EQ(calls.got_in(), 0) << "another run wrote while this one held the lock";
    const bool main_failed = reported.contains(main_name);
    // Every byte of the line a stop took back is gone, its start included.
    const std::string_view stopped_start =
        std::string_view(unfinished).substr(0, unfinished.find(' ', 5) + 1);
    std::map<std::string, int> others_found;
    // Per file and per file the lines were sent to, the step of the last line found so far.
    std::map<std::pair<std::string, std::string>, int> last_order;
    std::map<std::string, int> first_handed;  // task log -> its first line in the main log
    std::map<std::string, int> last_kept;     // task log -> its last line in its own file
    for (const std::string& name : names) {
      const std::string contents = test::read_file(name);
      const auto before = existing.find(name);
      if (before != existing.end() && contents == before->second) continue;  // untouched
      EXPECT_TRUE(contents.empty() || contents.ends_with(kFileLineBreak))
          << name << " ends inside a line";
      for (const std::string_view line : test::file_lines(contents)) {
        const std::string_view start = line.substr(0, 40);
        const auto ours = meant.find(line);
        if (ours != meant.end()) {
          Sent& sent = ours->second;
          ++sent.found;
          EXPECT_TRUE(sent.name == name || name == main_name) << start;
          const auto [last, first] = last_order.try_emplace({name, sent.name}, sent.order);
          if (!first) {
            EXPECT_LT(last->second, sent.order)
                << name << " has a line meant for " << sent.name << " out of order: " << start;
            last->second = sent.order;
          }
          if (sent.name == main_name) continue;
          const auto failed = reported.find(sent.name);
          if (name == main_name) {
            EXPECT_NE(failed, reported.end())
                << start << " is in the main log, but no failure of " << sent.name << " came";
            const auto [handed, first_handed_here] =
                first_handed.try_emplace(sent.name, sent.order);
            if (!first_handed_here) handed->second = std::min(handed->second, sent.order);
          } else {
            int& kept = last_kept[name];
            kept = std::max(kept, sent.order);
            if (failed != reported.end()) {
              EXPECT_LE(sent.order, failed->second)
                  << start << " was appended after " << name << " failed, yet is in it";
            }
          }
          continue;
        }
        const auto others = other.lines().find(std::string(line));
        if (others != other.lines().end()) {
          ++others_found[others->first];
          if (!others->second.empty()) {
            EXPECT_EQ(others->second, name);
          }
          continue;
        }
        if (!unfinished.empty() && line.starts_with(stopped_start)) {
          ADD_FAILURE() << "the stopped line was written to " << name;
          continue;
        }
        const bool old = line == "old main" || line == "old cut" || line == "old";
        EXPECT_TRUE(old) << name << " holds a torn line: " << start;
      }
    }
    for (const auto& [name, handed] : first_handed) {
      const auto kept = last_kept.find(name);
      if (kept != last_kept.end()) {
        EXPECT_LT(kept->second, handed)
            << name << " holds a line appended after one it handed to the main log";
      }
    }
    for (const auto& [line, sent] : meant) {
      EXPECT_LE(sent.found, 1) << line.substr(0, 40) << " is in more than one place";
      if (sent.found == 0) {
        EXPECT_TRUE(main_failed || lost_long.contains(sent.order))
            << line.substr(0, 40) << " lost unreported";
      }
    }
    for (const auto& [line, name] : other.lines())
      EXPECT_EQ(others_found[line], 1) << "the other run's " << line;
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WriteOutTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

// The bytes of each write call, in order.
class CountingCalls final : public FileCalls {
 public:
  ssize_t writev(int fd, const iovec* iov, int count) override {
    const ssize_t written = FileCalls::writev(fd, iov, count);
    if (written > 0) calls.push_back(static_cast<std::uint64_t>(written));
    return written;
  }
  std::vector<std::uint64_t> calls;
};

// A write-out into a regular file over more buffers than one call takes: every call but the last
// ends at a page boundary of the file, where a kill inside one would stop it too, whether the
// boundary falls between two buffers or inside one; the bytes are all there, in order.
TEST(WritevAllAt, EveryCallButTheLastEndsAtAPageBoundary) {
  const std::uint64_t page = file_page_bytes();
  const struct {
    std::uint64_t at;
    std::size_t entries;
    std::size_t entry_bytes;
  } cases[] = {{0, 3000, 100}, {123, 3000, 100}, {page - 1, 2500, 5000}, {77, 1025, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at << " " << c.entries << "x" << c.entry_bytes);
    test::TempDir dir;
    std::string bytes;
    for (std::size_t i = 0; i < c.entries; ++i)
      bytes += std::string(c.entry_bytes, static_cast<char>('a' + i % 26));
    std::vector<iovec> iov;
    for (std::size_t i = 0; i < c.entries; ++i)
      iov.push_back({bytes.data() + i * c.entry_bytes, c.entry_bytes});
    const std::string head(c.at, '-');
    test::write_file(dir / "out", head);
    UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_APPEND));
    ASSERT_GE(fd.get(), 0);
    CountingCalls calls;
    const Written written =
        writev_all_at(fd.get(), iov.data(), static_cast<int>(iov.size()), c.at, nullptr, calls);
    EXPECT_EQ(written.error, 0);
    EXPECT_EQ(written.bytes, bytes.size());
    EXPECT_EQ(test::read_file(dir / "out"), head + bytes);
    ASSERT_GT(calls.calls.size(), 1u);
    std::uint64_t end = c.at;
    for (std::size_t i = 0; i + 1 < calls.calls.size(); ++i) {
      end += calls.calls[i];
      EXPECT_EQ(end % page, 0u) << "call " << i;
    }
  }
}

}  // namespace
}  // namespace vorpalog
