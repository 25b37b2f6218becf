// Two runs of the tool in one folder, each keeping the lock of the file that holds its own long
// line's start and then needing the file whose lock the other keeps: run A's line is in the main
// log, which a run writes after its task logs, and A's next lines are for a task log; run B's
// line is in that task log, which fails under B's file-size limit, so B hands the line over to
// the main log. Neither may wait for the other for ever: both must end, with every line of both
// in its file, whole, once.
#include <gtest/gtest.h>
#include <signal.h>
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

#include "io/line_reader.h"
#include "io/write_all.h"
#include "stream.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::pair<std::string, std::string>>;  // file, line without its break

// A long line's first piece: once the input pauses, the run writes it and keeps the lock.
constexpr std::uintmax_t kPiece = LineReader::kBufferBytes - 1;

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

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;
      const std::string bytes = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const bool failed = write_all(fd_.get(), bytes.data(), bytes.size()) != 0;
      lock.lock();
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

Scene crossed_locks() {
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
  s.a.start_file = "vorpam.log";
  s.a.start = "[7] long " + std::string(2 * kPiece + 1000, 'a');
  add(s.a.rest, s.lines, "vorpam.log", s.a.start + " end");
  s.a.rest.erase(0, s.a.start.size());
  s.b.start_file = "vorpac2.log";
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

TEST(TwoRuns, EachKeepingAFileTheOtherNeedsBothEndWithEveryLineWholeInItsFile) {
  Scene scene = crossed_locks();
  const IgnoreSigpipe ignore_sigpipe;
  const test::TempDir folder;
  std::map<std::string, std::string> earlier;
  for (const auto& [file, line] : scene.earlier)
    earlier[file].append(line).append("\r\n");
  for (const auto& [file, text] : earlier)
    test::write_file(folder / file, text);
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
  // Sends `bytes` to a run; whether they reach its long line's file within `deadline`.
  const auto written = [&](Feeder& feeder, const RunPlan& run, const std::string& bytes,
                           std::chrono::seconds deadline) {
    const std::uintmax_t before = size_of(folder / run.start_file);
    feeder.send(bytes);
    return test::eventually([&] { return size_of(folder / run.start_file) >= before + kPiece; },
                            deadline);
  };
  EXPECT_TRUE(written(feed_a, scene.a, scene.a.start, 20s))
      << "run A's long line's start never reached " << scene.a.start_file;
  // B writes its start now, unless it waits for A to finish its line first: then the start does
  // not come, and the rest goes on after a moment.
  written(feed_b, scene.b, scene.b.start, 1s);
  feed_a.send(scene.a.rest, true);
  feed_b.send(scene.b.rest, true);
  // Far more than the runs need, even under a sanitizer on a busy machine.
  ASSERT_TRUE(runs.end_within(25s))
      << "run A " << (runs.ended[0] ? "ended" : "hung") << ", run B "
      << (runs.ended[1] ? "ended" : "hung")
      << " 25 s after their last input came: each waits for a lock the other keeps";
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

  std::sort(scene.lines.begin(), scene.lines.end());
  const Lines found = lines_in(folder.path());
  Lines missing, unexpected;
  std::set_difference(scene.lines.begin(), scene.lines.end(), found.begin(), found.end(),
                      std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), scene.lines.begin(), scene.lines.end(),
                      std::back_inserter(unexpected));
  EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, such as" << show(missing);
  EXPECT_TRUE(unexpected.empty()) << unexpected.size()
                                  << " lines torn, doubled or misplaced, such as"
                                  << show(unexpected);
}

}  // namespace
}  // namespace vorpalog
