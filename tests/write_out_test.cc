// The write-out path under random faults: appends of whole lines and of long lines in pieces,
// writes that fail, stop short or would block at random, another run of the tool appending to
// the same files between write-outs and while a batch is written on the second thread, and a
// stop at a random moment. Afterwards every file holds whole lines only; each line of this run is
// in exactly one file, or lost only after a reported failure of the main log; every line of the
// other run is there once; and the other run never got in while this one was writing.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/output_files.h"
#include "io/unique_fd.h"
#include "io/write_all.h"
#include "test_support.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBreak = "\r\n";

// Another run in the same folder: it appends a line of its own when it gets the file's lock at
// once, after a line break when the file ends inside a line, as the tool does. It may come from
// either thread of this run, so it keeps its records under a mutex.
class OtherRun {
 public:
  ~OtherRun() { settle(); }

  // `path` names the file; "/proc/self/fd/N" opens the file of descriptor N anew, with a lock of
  // its own. With `linger` it keeps the lock a while after its line, as a run writing out many
  // files does, and lets it go on another thread.
  bool try_append(const std::string& path, const std::string& name, bool linger = false) {
    const std::lock_guard lock(mutex_);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    std::string bytes = "other " + std::to_string(lines_.size()) + "\r\n";
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    char last = '\n';
    if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n') {
      bytes.insert(0, kBreak);
    }
    EXPECT_EQ(write_all(fd.get(), bytes.data(), bytes.size()), 0);
    lines_[bytes.substr(bytes.find('o'), bytes.size() - bytes.find('o') - 2)] = name;
    if (linger) {
      releases_.emplace_back(
          [held = std::move(fd)] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    }
    return true;
  }

  // Lets go of every lock kept.
  void settle() {
    for (std::thread& release : std::exchange(releases_, {}))
      release.join();
  }
  const std::map<std::string, std::string>& lines() const { return lines_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> lines_;  // -> the file it went to
  std::vector<std::thread> releases_;
};

// Writes that fail (at once, or after taking part of the bytes, as a filling disk does) or would
// block, at random; the other run trying to get in during every write; and now and then the
// other run starting to write to one of the files, keeping its lock a while. The calls never
// overlap, whichever thread makes them; they draw on a random source of their own, as the test
// goes on meanwhile.
class FlakyCalls final : public FileCalls {
 public:
  FlakyCalls(unsigned seed, unsigned fault_percent, unsigned linger_percent, OtherRun& other,
             const std::vector<std::string>& names)
      : random_(seed),
        fault_percent_(fault_percent),
        linger_percent_(linger_percent),
        other_(other),
        names_(names) {}

  ssize_t writev(int fd, const iovec* iov, int count) override {
    if (other_.try_append("/proc/self/fd/" + std::to_string(fd), "")) ++got_in_;
    if (random_() % 100 < linger_percent_) {
      const std::string& name = names_[random_() % names_.size()];
      other_.try_append(name, name, true);
    }
    if (std::exchange(fail_next_, false)) return refuse(ENOSPC);
    const unsigned roll = random_() % 100;
    if (roll >= 3 * fault_percent_) return ::writev(fd, iov, count);
    if (roll < fault_percent_) return refuse(roll % 2 == 0 ? EIO : ENOSPC);
    if (roll < 2 * fault_percent_) return refuse(EAGAIN);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
      total += iov[i].iov_len;
    std::size_t left = total > 1 ? random_() % (total - 1) + 1 : total;
    std::vector<iovec> part;
    for (int i = 0; i < count && left > 0; ++i) {
      part.push_back({iov[i].iov_base, std::min(left, iov[i].iov_len)});
      left -= part.back().iov_len;
    }
    fail_next_ = true;
    return ::writev(fd, part.data(), static_cast<int>(part.size()));
  }

  int got_in() const { return got_in_; }

 private:
  static ssize_t refuse(int error) {
    errno = error;
    return -1;
  }

  std::mt19937 random_;
  unsigned fault_percent_;
  unsigned linger_percent_;
  OtherRun& other_;
  const std::vector<std::string>& names_;
  bool fail_next_ = false;
  int got_in_ = 0;
};

std::vector<std::string> file_lines(const std::string& contents) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < contents.size();) {
    const std::size_t end = contents.find(kBreak, at);
    lines.push_back(contents.substr(at, end - at));
    at = end == std::string::npos ? contents.size() : end + kBreak.size();
  }
  return lines;
}

// How a run goes: how long its lines are, how often it writes out at once (as when the input
// pauses), how often a write fails, how often another run starts writing meanwhile.
struct Shape {
  const char* name;
  unsigned seeds;
  int steps;
  unsigned most_filler;     // bytes of a whole line beyond its number
  unsigned flush_every;     // steps, on average
  unsigned fault_percent;   // of the writes for each fault: failing, blocking, taking a part
  unsigned linger_percent;  // of the writes
  unsigned long_percent;    // of the steps: a long line starts
  unsigned stop_every;      // steps, on average
};

// Many write-outs of a few lines each, all on this thread, with faults in one write in eight.
// And megabytes between write-outs, so that half the buffers fill and go to the second thread,
// after each file's first write; faults are rarer there, so that several batches run before one
// fails, and the other run sometimes holds a lock that a batch needs.
const Shape kShapes[] = {
    {"ManyWriteOuts", 60, 400, 3000, 7, 4, 0, 8, 100},
    {"WritesBehind", 24, 600, 40000, 60, 1, 4, 2, 600},
};

void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.name;
}

class WriteOutTest : public ::testing::TestWithParam<Shape> {
 protected:
  WriteOutTest() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~WriteOutTest() override { fs::current_path(previous_); }

  test::TempDir dir_;
  fs::path previous_;
};

TEST_P(WriteOutTest, RandomFaultsLeaveWholeLinesInExactlyOnePlace) {
  constexpr int kTaskLogs = 5;
  const Shape& shape = GetParam();
  const std::map<std::string, std::string> existing = {
      {"vorpam.log", "old main\r\n"}, {"vorpac1.log", "old cut"}, {"vorpac2.log", "old\r\n\x1A"}};
  for (unsigned seed = 1; seed <= shape.seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      fs::remove(entry.path());
    for (const auto& [name, contents] : existing)
      test::write_file(name, contents);
    std::mt19937 random(seed);
    OtherRun other;
    std::vector<std::string> names{"vorpam.log"};
    for (int task = 0; task < kTaskLogs; ++task)
      names.push_back(task_log_name(TaskKind::Client, task));
    FlakyCalls calls(seed * 7919, shape.fault_percent, shape.linger_percent, other, names);
    volatile std::sig_atomic_t stop_flag = 0;
    OutputFiles files(Stop{&stop_flag, {}}, calls);

    std::vector<int> logs{files.open_main_log().value};
    for (int task = 0; task < kTaskLogs; ++task)
      logs.push_back(files.open_task_log(TaskKind::Client, task));
    std::map<std::string, std::string> meant;  // this run's lines -> the file they were sent to
    std::vector<FileFailure> failures;
    std::string unfinished;  // the long line being appended, empty when none
    int long_log = -1;
    bool stopped = false;
    for (int step = 0; step < shape.steps && !stopped; ++step) {
      const unsigned roll = random() % 100;
      const std::size_t pick = random() % logs.size();
      if (!unfinished.empty()) {  // its next piece, or its end
        const bool last = roll < 30;
        const std::string piece(random() % 200000 + 1, static_cast<char>('a' + step % 26));
        files.append(logs[long_log], piece, last);
        unfinished += piece;
        if (last) {
          meant[std::exchange(unfinished, "")] = names[long_log];
        }
      } else if (roll < shape.long_percent) {
        long_log = static_cast<int>(pick);
        unfinished = "long " + std::to_string(step) + " ";
        files.append(logs[long_log], unfinished, false);
      } else if (roll < 80) {
        const std::string line =
            "line " + std::to_string(step) + " " + std::string(random() % shape.most_filler, '.');
        files.append(logs[pick], line, true);
        meant[line] = names[pick];
      }
      if (random() % shape.flush_every == 0) files.flush();
      if (roll % 5 == 0) other.try_append(names[pick], names[pick]);
      if (random() % shape.stop_every == 0) {  // as the run does when a stop signal comes
        stop_flag = SIGTERM;
        if (!unfinished.empty()) files.drop_unfinished_line();
        stopped = true;
      }
      for (FileFailure& failure : files.take_new_failures())
        failures.push_back(std::move(failure));
    }
    if (!unfinished.empty() && !stopped) {
      files.append(logs[long_log], "end", true);
      meant[unfinished + "end"] = names[long_log];
      unfinished.clear();
    }
    files.close_all();
    for (FileFailure& failure : files.take_new_failures())
      failures.push_back(std::move(failure));
    other.settle();

    EXPECT_EQ(calls.got_in(), 0) << "another run wrote while this one held the lock";
    bool main_failed = false;
    for (const FileFailure& failure : failures)
      main_failed = main_failed || failure.name == "vorpam.log";
    std::map<std::string, int> found;
    for (const std::string& name : names) {
      const std::string contents = test::read_file(name);
      const auto before = existing.find(name);
      if (before != existing.end() && contents == before->second) continue;  // untouched
      EXPECT_TRUE(contents.empty() || contents.ends_with(kBreak)) << name << " ends inside a line";
      for (const std::string& line : file_lines(contents)) {
        ++found[line];
        const bool ours = meant.contains(line);
        const bool others = other.lines().contains(line);
        const bool old = line == "old main" || line == "old cut" || line == "old";
        EXPECT_TRUE(ours || others || old) << name << " holds a torn line: " << line.substr(0, 40);
        if (ours) {
          EXPECT_TRUE(meant[line] == name || name == "vorpam.log") << line.substr(0, 40);
        }
        if (others && !other.lines().at(line).empty()) {
          EXPECT_EQ(other.lines().at(line), name);
        }
      }
    }
    for (const auto& [line, name] : meant) {
      EXPECT_LE(found[line], 1) << line.substr(0, 40) << " is in more than one place";
      if (found[line] == 0) {
        EXPECT_TRUE(main_failed) << line.substr(0, 40) << " lost unreported";
      }
    }
    for (const auto& [line, name] : other.lines())
      EXPECT_EQ(found[line], 1) << "the other run's " << line;
    if (!unfinished.empty()) {
      EXPECT_EQ(found[unfinished], 0) << "the stopped line was written";
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WriteOutTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vorpalog
