// Two runs of the tool in one folder, at the moments one of them is inside a line too long for
// its buffers, or has left a file ending inside a line: neither may hold the other back, and every
// line of both ends whole in its file, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "io/input/line_reader.h"
#include "io/sys/write_all.h"
#include "stream.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::pair<std::string, std::string>>;  // file, line without its break

// More than the reader's buffer: a line this long comes in pieces.
constexpr std::uintmax_t kPiece = LineReader::kBufferBytes - 1;

// Long enough for a run whose input pauses to write out what it has, and set aside a long line.
constexpr auto kQuietWhile = 3 * LineReader::kQuietInterval;

// Writes a run's input from a thread of its own: a run that waits for a lock stops reading, and
// the test, which bounds every wait, must not block in a write meanwhile.
class Feeder {
 public:
  explicit Feeder(UniqueFd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
  ~Feeder() {
    send({}, true);
    thread_.join();  // the run has ended or was killed: the write has ended too
  }

  // Queues `bytes`; after the `last` ones the input is closed.
  void send(std::string bytes, bool last = false) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(bytes));
    closing_ = closing_ || last;
    wake_.notify_one();
  }
  bool failed() {
    const std::lock_guard lock(mutex_);
    return failed_;
  }
  // Whether the run has taken all that was sent.
  bool drained() {
    const std::lock_guard lock(mutex_);
    int waiting = 0;
    return queue_.empty() && !writing_ &&
           (fd_.get() < 0 || (::ioctl(fd_.get(), FIONREAD, &waiting) == 0 && waiting == 0));
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;
      const std::string bytes = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      const bool failed = write_all(fd_.get(), bytes.data(), bytes.size()) != 0;
      lock.lock();
      writing_ = false;
      failed_ = failed;
      if (failed) break;
    }
    fd_.reset();
  }

  UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool writing_ = false;
  bool failed_ = false;
  std::thread thread_;  // last: it uses all of the above
};

// The processes of both runs: whatever way the test ends, none outlives it, and so no feeder
// stays blocked.
struct Processes {
  ~Processes() {
    for (std::size_t i = 0; i < pid.size(); ++i) {
      if (ended[i]) continue;
      ::kill(pid[i], SIGKILL);
      test::wait_tool(pid[i]);
    }
  }
  bool end_within(std::chrono::seconds deadline) {
    return test::eventually(
        [&] {
          for (std::size_t i = 0; i < pid.size(); ++i)
            ended[i] = ended[i] || ::waitpid(pid[i], &status[i], WNOHANG) != 0;
          return ended[0] && ended[1];
        },
        deadline);
  }

  std::array<pid_t, 2> pid{};
  std::array<int, 2> status{};
  std::array<bool, 2> ended{};
};

// A write to a run that was killed fails rather than ending the test.
struct IgnoreSigpipe {
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &saved, nullptr); }
  struct sigaction saved {};
};

struct RunPlan {
  std::vector<std::string> args;  // after the input's name
  test::ToolOptions options;
  // Its input: `setup`; a long line's `start`, which the run writes out once the input pauses;
  // and the `rest`, from the rest of that line on.
  std::string setup, start, rest;
  std::string start_file;  // where the long line goes
  int status = 0;
  std::string message;  // printed once, when set
};

struct Scene {
  RunPlan a, b;
  Lines earlier;  // in the folder before the runs
  Lines lines;    // everything that must be in the folder at the end, call headers too
  std::uintmax_t setup_bytes = 0;  // what the folder holds once both setups are written
};

void add(std::string& input, Lines& lines, const std::string& file, const std::string& line) {
  input += line + "\n";
  lines.emplace_back(file, line);
}

// The first line of a task after its registration comes after a call header.
void add_first(std::string& input, Lines& lines, const std::string& file, const std::string& line) {
  lines.emplace_back(file, "");
  lines.emplace_back(file, line.substr(0, 18) + "Outgoing call");
  add(input, lines, file, line);
}

std::uintmax_t bytes_of(const Lines& lines) {
  std::uintmax_t bytes = 0;
  for (const auto& [file, line] : lines)
    bytes += line.size() + 2;
  return bytes;
}

// Run A's long line is for the main log, and its next lines for a task log; run B's long line is
// for that task log, which fails under B's file-size limit, so that B hands the line over to the
// main log.
Scene crossed_long_lines() {
  Scene s;
  // An earlier run's lines bring the task log near B's limit.
  std::string unused;
  for (int i = 0; i < 3000; ++i) {
    add(unused, s.earlier, "vorpac2.log",
        "[42] an earlier run's line " + std::to_string(i) + " " + std::string(1000, 'e'));
  }
  s.lines = s.earlier;
  for (RunPlan* run : {&s.a, &s.b}) {
    add(run->setup, s.lines, "vorpam.log", "[1] started client #2, id=42");
    add_first(run->setup, s.lines, "vorpac2.log",
              std::string("[42] run ") + (run == &s.a ? "A" : "B") + " greets task 2");
  }
  s.setup_bytes = bytes_of(s.lines);
  s.a.start = "[7] long " + std::string(2 * kPiece + 1000, 'a');
  add(s.a.rest, s.lines, "vorpam.log", s.a.start + " end");
  s.a.rest.erase(0, s.a.start.size());
  s.b.start = "[42] long " + std::string(2 * kPiece + 1000, 'b');
  add(s.b.rest, s.lines, "vorpam.log", s.b.start + std::string(1 << 20, 'b'));
  s.b.rest.erase(0, s.b.start.size());
  // The limit lets the main log take both long lines, but not the task log B's.
  s.b.options.max_file_bytes = 4 << 20;
  s.b.status = 1;
  s.b.message = "Cannot write to vorpac2.log: File too large!";
  for (int i = 0; i < 100; ++i) {
    add(s.a.rest, s.lines, "vorpac2.log", "[42] A after " + std::to_string(i));
    add(s.b.rest, s.lines, "vorpam.log", "[42] B after " + std::to_string(i));
  }
  return s;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    bytes += size_of(entry.path());
  return bytes;
}

Lines lines_in(const fs::path& folder) {
  Lines lines;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string text = test::read_file(entry.path());
    EXPECT_TRUE(text.empty() || text.ends_with("\r\n")) << name << " ends inside a line";
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find("\r\n", at), text.size());
      lines.emplace_back(name, text.substr(at, end - at));
      at = end + 2;
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string show(const Lines& lines) {
  std::string shown;
  for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 5); ++i) {
    shown += "\n  " + lines[i].first + ": " + lines[i].second.substr(0, 60) + " (" +
             std::to_string(lines[i].second.size()) + " bytes)";
  }
  return shown;
}

// The folder holds `expected` and nothing else: every line once, whole, in its file.
void expect_lines(const fs::path& folder, Lines expected) {
  std::sort(expected.begin(), expected.end());
  const Lines found = lines_in(folder);
  Lines missing, unexpected;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                      std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                      std::back_inserter(unexpected));
  EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, such as" << show(missing);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size()
                                  << " lines torn, doubled or misplaced, such as"
                                  << show(unexpected);
}

// Only whole lines of a run ever reach a file, so no run waits on another's line: also not where
// the folder cannot be opened, as for a user who may only write in it.
class CrossedLongLines : public ::testing::TestWithParam<bool> {};

TEST_P(CrossedLongLines, BothRunsEndWithEveryLineWholeInItsFile) {
  const bool write_only_folder = GetParam();
  if (write_only_folder && !test::can_run_as_nobody()) GTEST_SKIP() << "needs to run as root";
  Scene scene = crossed_long_lines();
  const IgnoreSigpipe ignore_sigpipe;
  const test::TempDir folder;
  std::map<std::string, std::string> earlier;
  for (const auto& [file, line] : scene.earlier)
    earlier[file].append(line).append("\r\n");
  for (const auto& [file, text] : earlier)
    test::write_file(folder / file, text);
  if (write_only_folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path()))
      fs::permissions(entry.path(), fs::perms::all & ~fs::perms::owner_exec &
                                        ~fs::perms::group_exec & ~fs::perms::others_exec);
    fs::permissions(folder.path(), fs::perms::all & ~fs::perms::owner_read &
                                       ~fs::perms::group_read & ~fs::perms::others_read);
    scene.a.options.as_nobody = scene.b.options.as_nobody = true;
  }
  test::Stream a(scene.a.args, scene.a.options, folder.path());
  test::Stream b(scene.b.args, scene.b.options, folder.path());
  Feeder feed_a(std::move(a.writer));
  Feeder feed_b(std::move(b.writer));
  Processes runs{{a.pid, b.pid}};  // after the feeders: gone before them

  feed_a.send(scene.a.setup);
  feed_b.send(scene.b.setup);
  EXPECT_TRUE(
      test::eventually([&] { return folder_bytes(folder.path()) == scene.setup_bytes; }, 20s))
      << "the runs never wrote their first lines";
  // Each run takes its long line's start and waits for the rest, A's first.
  for (Feeder* feeder : {&feed_a, &feed_b}) {
    feeder->send(feeder == &feed_a ? scene.a.start : scene.b.start);
    EXPECT_TRUE(test::eventually([&] { return feeder->drained(); }, 20s))
        << "a run did not take its long line's start";
    std::this_thread::sleep_for(kQuietWhile);
  }
  feed_a.send(scene.a.rest, true);
  feed_b.send(scene.b.rest, true);
  // Far more than the runs need, even under a sanitizer on a busy machine.
  ASSERT_TRUE(runs.end_within(25s))
      << "run A " << (runs.ended[0] ? "ended" : "hung") << ", run B "
      << (runs.ended[1] ? "ended" : "hung") << " 25 s after their last input came";
  EXPECT_FALSE(feed_a.failed() || feed_b.failed()) << "an input was not read to its end";
  for (const auto& [run, stream, status] :
       {std::tuple{&scene.a, &a, runs.status[0]}, std::tuple{&scene.b, &b, runs.status[1]}}) {
    const std::string console = stream->console();
    EXPECT_EQ(test::shell_status(status), run->status) << console;
    EXPECT_TRUE(console.ends_with("Done.")) << console;
    if (!run->message.empty()) {
      EXPECT_NE(console.find(run->message), std::string::npos) << console;
      EXPECT_EQ(console.find(run->message), console.rfind(run->message)) << console;
    }
  }
  fs::permissions(folder.path(), fs::perms::owner_all);
  expect_lines(folder.path(), scene.lines);
}

INSTANTIATE_TEST_SUITE_P(Folders, CrossedLongLines, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WriteOnlyFolder" : "PlainFolder";
                         });

// A live run that waits inside a long line holds no other run that writes the same files.
TEST(TwoRuns, ARunWaitingInsideALongLineHoldsNoOtherRun) {
  const test::TempDir folder;
  test::Stream a({}, {}, folder.path());
  const std::string long_start = "[1] long " + std::string(400000, 'a');
  a.send("[1] A before\n" + long_start);
  EXPECT_TRUE(test::eventually([&] { return a.file("vorpam.log") == "[1] A before\r\n"; }, 10s));
  std::this_thread::sleep_for(kQuietWhile);

  std::string b_input;
  Lines expected{{"vorpam.log", "[1] A before"},
                 {"vorpam.log", long_start + " end"},
                 {"vorpam.log", "[1] A after"}};
  for (int i = 0; i < 2000; ++i)
    add(b_input, expected, "vorpam.log", "[1] B " + std::to_string(i));
  test::write_file(a.dir / "b.log", b_input);
  const pid_t b =
      test::start_tool(folder.path(), a.dir / "b-console", {(a.dir / "b.log").string()}, {});
  int b_status = 0;
  const bool b_ended = test::eventually([&] { return ::waitpid(b, &b_status, WNOHANG) != 0; }, 10s);
  if (!b_ended) {
    ::kill(b, SIGKILL);
    test::wait_tool(b);
  }
  EXPECT_TRUE(b_ended) << "the other run waited for this run's long line";
  EXPECT_EQ(test::shell_status(b_status), 0);

  a.send(" end\n[1] A after\n");
  a.writer.reset();
  EXPECT_EQ(test::shell_status(test::wait_tool(a.pid)), 0);
  expect_lines(folder.path(), expected);
}

// A run killed inside a long line, by a signal it cannot catch or one that dumps its core, leaves
// no piece of that line before the next line of a run that goes on.
TEST(TwoRuns, ARunKilledInsideALongLineLeavesNoPieceOfIt) {
  for (const int signal : {SIGKILL, SIGQUIT}) {
    SCOPED_TRACE(signal);
    const test::TempDir folder;
    test::Stream live({}, {}, folder.path());
    live.send("[1] live first\n");
    EXPECT_TRUE(
        test::eventually([&] { return live.file("vorpam.log") == "[1] live first\r\n"; }, 10s));
    test::Stream killed({}, {}, folder.path());
    killed.send("[1] long " + std::string(2 * kPiece, 'k'));
    EXPECT_TRUE(test::eventually([&] { return killed.taken(); }, 10s));
    std::this_thread::sleep_for(kQuietWhile);
    ::kill(killed.pid, signal);
    test::wait_tool(killed.pid);

    live.send("[1] live second\n");
    live.writer.reset();
    EXPECT_EQ(test::shell_status(test::wait_tool(live.pid)), 0);
    EXPECT_EQ(live.file("vorpam.log"), "[1] live first\r\n[1] live second\r\n");
  }
}

// A run whose input ends inside its last line writes it as it is; another run that goes on puts
// its next line on a line of its own.
TEST(TwoRuns, ALastLineWithoutItsEndIsNotJoinedByAnotherRun) {
  const test::TempDir folder;
  test::Stream live({}, {}, folder.path());
  live.send("[1] live first\n");
  EXPECT_TRUE(
      test::eventually([&] { return live.file("vorpam.log") == "[1] live first\r\n"; }, 10s));
  test::write_file(live.dir / "ending.log", "[1] whole\n[1] without its end");
  const pid_t ending = test::start_tool(folder.path(), live.dir / "ending-console",
                                        {(live.dir / "ending.log").string()}, {});
  EXPECT_EQ(test::shell_status(test::wait_tool(ending)), 0);

  live.send("[1] live second\n");
  live.writer.reset();
  EXPECT_EQ(test::shell_status(test::wait_tool(live.pid)), 0);
  EXPECT_EQ(live.file("vorpam.log"),
            "[1] live first\r\n[1] whole\r\n[1] without its end\r\n[1] live second\r\n");
}

}  // namespace
}  // namespace vorpalog
