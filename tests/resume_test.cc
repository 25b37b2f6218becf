// A log that grows, split by a run with --resume after each slice that came, some of the runs
// killed at a random moment: the output folder ends up as one plain run over the whole log leaves
// it, byte for byte. Also across a rotation, by renaming and by copying and truncating, and with
// --follow. And a state that cannot be trusted is never silently started over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/resume_state.h"
#include "io/state/journal.h"
#include "io/sys/unique_fd.h"
#include "routing/hash.h"
#include "routing/task_registry.h"
#include "stream.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// A mailer's log: registrations of a few clients and servers under ids that come back, their
// lines, lines of ids no task holds, lines without brackets, now and then a line of hundreds of
// kilobytes; both line-break styles.
std::string mailer_log(std::mt19937& random, std::size_t lines, bool huge_line) {
  std::string log;
  const auto id = [&] { return std::to_string(100 + random() % 12); };
  for (std::size_t i = 0; i < lines; ++i) {
    const unsigned roll = random() % 100;
    std::string line = "17.12.26 10:" + std::to_string(10 + i % 50) + " ";
    if (roll < 8) {
      line += "[1] started " + std::string(roll % 2 ? "client" : "server") + " #" +
              std::to_string(random() % 6) + ", id=" + id();
    } else if (roll < 75) {
      line += "[" + id() + "] line " + std::to_string(i) + std::string(random() % 80, '.');
    } else if (roll < 88) {
      line += "[7] unclaimed " + std::to_string(i);
    } else if (roll < 92) {
      line += "no brackets " + std::to_string(i);
    } else if (roll < 93) {
      line += "[" + id() + "] long " + std::to_string(i) + " " +
              std::string(100000 + random() % 300000, static_cast<char>('a' + i % 26));
    } else {
      line += "[" + id() + "] call " + std::to_string(i);
    }
    log += line + (random() % 3 == 0 ? "\r\n" : "\n");
  }
  if (huge_line) log += "[7] huge " + std::string(5 << 20, 'h') + "\n[7] after it\n";
  return log;
}

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

using test::split_logs;

void expect_same(const Files& got, const Files& want) {
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [name, contents] : want) {
    const auto found = got.find(name);
    if (found == got.end()) {
      ADD_FAILURE() << name << " missing";
    } else if (found->second != contents) {
      std::size_t at = 0;
      while (at < contents.size() && at < found->second.size() && contents[at] == found->second[at])
        ++at;
      ADD_FAILURE() << name << " differs from byte " << at << " on (" << found->second.size()
                    << " bytes against " << contents.size()
                    << "): " << found->second.substr(at > 40 ? at - 40 : 0, 80);
    }
  }
}

class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() { fresh_folders(); }

  // Empty output folders, for the plain run and for the runs that resume.
  void fresh_folders() {
    fs::remove_all(out_);
    fs::remove_all(plain_);
    fs::create_directory(out_);
    fs::create_directory(plain_);
  }

  // One plain run over `log` in a fresh folder: what the resumed runs must add up to.
  Files plain_run(const std::string& log) { return plain_run_with(log, {}); }
  Files plain_run_with(const std::string& log, const std::vector<std::string>& more) {
    test::write_file(dir_ / "whole.log", log);
    std::vector<std::string> args{(dir_ / "whole.log").string()};
    args.insert(args.end(), more.begin(), more.end());
    const pid_t pid = test::start_tool(plain_, dir_ / "plain-console", args, {});
    EXPECT_EQ(test::shell_status(test::wait_tool(pid)), 0);
    return split_logs(plain_);
  }

  // A run with --resume over the log; killed after `kill_after` when that is set, counted from
  // the moment the main log grows when `once_writing`: in the middle of its writes, or between
  // them and the state that records them. Returns its status as a shell reports it.
  int resume(std::optional<std::chrono::microseconds> kill_after = std::nullopt,
             const std::vector<std::string>& more = {}, bool once_writing = false) {
    std::vector<std::string> args{"--resume", log_.string()};
    args.insert(args.end(), more.begin(), more.end());
    const std::uintmax_t size =
        fs::exists(out_ / "vorpam.log") ? fs::file_size(out_ / "vorpam.log") : 0;
    const pid_t pid = test::start_tool(out_, dir_ / "console", args, {});
    int status = 0;
    bool ended = false;
    if (kill_after) {
      if (once_writing) {
        test::eventually(
            [&] {
              std::error_code error;
              ended = ::waitpid(pid, &status, WNOHANG) == pid;
              return ended || (fs::file_size(out_ / "vorpam.log", error) != size && !error);
            },
            2s);
      }
      if (!ended) {
        std::this_thread::sleep_for(*kill_after);
        ::kill(pid, SIGKILL);
      }
    }
    return test::shell_status(ended ? status : test::wait_tool(pid));
  }
  std::string console() const { return test::read_file(dir_ / "console"); }

  test::TempDir dir_;
  fs::path log_ = dir_ / "vorpa.log";
  fs::path out_ = dir_ / "out";
  fs::path plain_ = dir_ / "plain";
};

// The log grows in slices cut anywhere, inside lines and inside lines of hundreds of kilobytes;
// a run follows each slice, and a third of the runs are killed at a random moment.
TEST_F(ResumeTest, RunsKilledAtRandomAddUpToOnePlainRun) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fresh_folders();
    std::mt19937 random(seed);
    const std::string log = mailer_log(random, 400 + random() % 400, seed == 6);
    const Files want = plain_run(log);
    std::size_t written = 0;
    test::write_file(log_, "");
    while (written < log.size()) {
      const std::size_t slice = std::min<std::size_t>(log.size() - written, random() % 300000 + 1);
      {
        std::ofstream out(log_, std::ios::binary | std::ios::app);
        out.write(log.data() + written, static_cast<std::streamsize>(slice));
      }
      written += slice;
      if (random() % 3 == 0) {
        const bool once_writing = random() % 2 == 0;
        resume(std::chrono::microseconds(random() % (once_writing ? 1000 : 8000)), {},
               once_writing);
      } else {
        ASSERT_EQ(resume(), 0) << console();
      }
    }
    ASSERT_EQ(resume(), 0) << console();
    expect_same(split_logs(out_), want);
    if (HasFailure()) break;
  }
}

// A run killed before it saved its state leaves lines in the files; the run after it, stopped
// before it has come as far, saves a state from which the third run still finds them there.
TEST_F(ResumeTest, ARunStoppedBeforeItCaughtUpKeepsTheKilledRunsLinesFound) {
  std::string log;
  for (int i = 0; log.size() < (24u << 20); ++i)
    log +=
        "[" + std::to_string(i % 2) + "] line " + std::to_string(i) + std::string(60, '.') + "\n";
  const Files want = plain_run(log);
  test::write_file(log_, "");
  ASSERT_EQ(resume(), 0) << console();
  // As a run that wrote every line and was killed before its state was saved leaves the folder.
  const std::string state = test::read_file(out_ / "vorpalog.state");
  test::write_file(log_, log);
  ASSERT_EQ(resume(), 0) << console();
  // The files were empty before: their records hold every byte in them.
  std::string killed = state;
  for (const auto& [name, contents] : split_logs(out_)) {
    killed +=
        journal_record('b', name + " " + std::to_string(contents.size()) + " 0", state_sum(state));
  }
  test::write_file(out_ / "vorpalog.state", killed);

  const pid_t stopped = test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return test::bytes_read(stopped) > (2u << 20); }, 5s));
  ::kill(stopped, SIGTERM);
  ASSERT_EQ(test::shell_status(test::wait_tool(stopped)), 128 + SIGTERM) << console();
  ASSERT_EQ(resume(), 0) << console();
  expect_same(split_logs(out_), want);
}

// Between two runs the log is rotated, by renaming it and starting a new one, or by copying it
// and cutting it to nothing; the run finishes the old one from where the last run stopped, then
// reads the new one, and says so.
TEST_F(ResumeTest, ARotatedLogIsFinishedBeforeTheNewOne) {
  enum class Way { renamed, copied, renamed_behind_a_link };
  for (const Way way : {Way::renamed, Way::copied, Way::renamed_behind_a_link}) {
    const bool by_copy = way == Way::copied;
    SCOPED_TRACE(static_cast<int>(way));
    fresh_folders();
    fs::remove(dir_ / "vorpa.log.1");
    fs::remove(log_);
    // The name given leads to the log in another folder, where the log is rotated.
    const fs::path real = way == Way::renamed_behind_a_link ? dir_ / "real" / "vorpa.log" : log_;
    if (real != log_) {
      fs::create_directory(real.parent_path());
      fs::create_symlink(real, log_);
    }
    std::mt19937 random(static_cast<unsigned>(way) + 11);
    const std::string first = mailer_log(random, 400, false);
    const std::string second = mailer_log(random, 400, false);
    const Files want = plain_run(first + second);
    const std::size_t cut = first.size() / 2;
    test::write_file(log_, first.substr(0, cut));
    ASSERT_EQ(resume(), 0) << console();
    test::write_file(log_, first);  // the rest of the old log comes before the rotation
    const fs::path copy = real.string() + ".1";
    if (by_copy) {
      fs::copy_file(real, copy);
      test::write_file(real, "");
    } else {
      fs::rename(real, copy);
    }
    test::write_file(real, second.substr(0, 300));
    ASSERT_EQ(resume(), 0) << console();
    EXPECT_NE(console().find("vorpa.log was rotated: " + copy.string()), std::string::npos)
        << console();
    test::write_file(log_, second);
    ASSERT_EQ(resume(), 0) << console();
    expect_same(split_logs(out_), want);
  }
}

// The generation read last is nowhere: rewritten in place with no copy made, or rotated and
// removed before the run came. The run says which and from where lines may be missing, reads
// nothing, ends with status 1 and keeps its state, to go on from once the file is back.
TEST_F(ResumeTest, AGenerationThatIsNowhereEndsTheRunWithNothingRead) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "renamed and removed" : "rewritten in place");
    fresh_folders();
    test::write_file(log_, "[1] first log\n[1] its second line\n");
    ASSERT_EQ(resume(), 0) << console();
    const std::string state = test::read_file(out_ / "vorpalog.state");
    const std::string inode = std::to_string(inode_of(log_));
    if (removed) {
      fs::rename(log_, dir_ / "vorpa.log.1");
      append(dir_ / "vorpa.log.1", "[1] a line written after the run\n");
      test::write_file(log_, "[1] the new log\n");
      fs::copy_file(dir_ / "vorpa.log.1", dir_ / "elsewhere");
      fs::remove(dir_ / "vorpa.log.1");
    } else {
      test::write_file(log_, "[1] another log altogether, longer than the first\n");
    }
    EXPECT_EQ(resume(), 1) << console();
    EXPECT_NE(console().find("The log read last, " + log_.string() +
                             " as it was before a rotation (inode " + inode + "), is nowhere in"),
              std::string::npos)
        << console();
    EXPECT_NE(console().find("after byte 34 may be missing"), std::string::npos) << console();
    EXPECT_EQ(test::read_file(out_ / "vorpam.log"), "[1] first log\r\n[1] its second line\r\n");
    EXPECT_EQ(test::read_file(out_ / "vorpalog.state"), state);
    if (removed) {
      // Back where it was, the run goes on from there.
      fs::rename(dir_ / "elsewhere", dir_ / "vorpa.log.1");
      ASSERT_EQ(resume(), 0) << console();
      EXPECT_EQ(test::read_file(out_ / "vorpam.log"),
                "[1] first log\r\n[1] its second line\r\n[1] a line written after the run\r\n"
                "[1] the new log\r\n");
    }
  }
}

// A state the run cannot trust, or that does not fit the command line, ends the run with a
// message that says what to do, and nothing is written.
TEST_F(ResumeTest, AStateThatCannotBeTrustedIsNeverStartedOver) {
  test::write_file(log_, "[1] a line\n[1] another\n");
  ASSERT_EQ(resume(), 0) << console();
  const std::string state = test::read_file(out_ / "vorpalog.state");
  const std::string main_log = test::read_file(out_ / "vorpam.log");
  test::write_file(log_, "[1] a line\n[1] another\n[1] a third\n");
  // Sound as text, with the right sum, but not a state the maximums could have given.
  const auto with_router = [&](std::vector<TaskState> tasks, std::optional<std::int32_t> client) {
    ResumeState changed = decode_state(state).state;
    changed.router.tasks = std::move(tasks);
    changed.router.current[0] = client;
    return encode_state(changed);
  };
  const TaskKind c = TaskKind::Client;
  const struct {
    std::string state;
    std::vector<std::string> more;
    int status;
    std::string says;
  } cases[] = {
      {state.substr(0, state.size() / 2), {}, 1, "is damaged"},
      {state.substr(0, 20) + "X" + state.substr(21), {}, 1, "is damaged"},
      {"vorpalog state 0\nwhatever\n", {}, 1, "another version of vorpalog"},
      {"#!/bin/sh\necho hello\n", {}, 1, "is not a state that vorpalog saved"},
      {state, {"20"}, 2, "was saved with the maximums 10 and 10"},
      {with_router({{c, 50, 5, true}}, std::nullopt), {}, 1, "is damaged"},
      {with_router({{c, -1, 5, true}}, std::nullopt), {}, 1, "is damaged"},
      {with_router({{c, 3, 5, true}, {c, 3, 6, true}}, std::nullopt), {}, 1, "is damaged"},
      {with_router({{c, 3, 5, true}}, 4), {}, 1, "is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    test::write_file(out_ / "vorpalog.state", c.state);
    EXPECT_EQ(resume(std::nullopt, c.more), c.status);
    EXPECT_NE(console().find(c.says), std::string::npos) << console();
    EXPECT_EQ(test::read_file(out_ / "vorpam.log"), main_log);
    EXPECT_EQ(test::read_file(out_ / "vorpalog.state"), c.state);
  }
}

// Standard input has no name to find again: --resume and --follow refuse it, as they do a state
// named without --resume.
TEST_F(ResumeTest, OptionsThatCannotWorkChangeNothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--resume", "NONE"},
                                               {"--follow", "-"},
                                               {"--state=x", "in.log"},
                                               {"--resume", "--state"}}) {
    const pid_t pid = test::start_tool(out_, dir_ / "console", args, {});
    EXPECT_EQ(test::shell_status(test::wait_tool(pid)), 2) << args[0] << " " << args[1];
    EXPECT_NE(console().find("Try 'vorpalog --help'"), std::string::npos) << console();
    EXPECT_TRUE(fs::is_empty(out_));
  }
}

// Processor time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A run that follows the log takes its new lines within a second, uses no processor time while
// nothing comes, finishes the old log at each rotation (renamed, then copied and truncated),
// holds the folder against a second resuming run, and ends at a stop with its state saved; a run
// after it goes on from there.
TEST_F(ResumeTest, AFollowingRunTakesNewLinesAndRotationsAndStopsCleanly) {
  std::mt19937 random(21);
  const std::string a = mailer_log(random, 200, false);
  const std::string b = mailer_log(random, 200, false);
  const std::string c = mailer_log(random, 200, false);
  const Files want = plain_run(a + b + c + "[1] after the stop\n");
  const auto has = [&](std::string_view line) {
    return test::read_file(out_ / "vorpam.log").find(line) != std::string::npos;
  };
  test::write_file(log_, a.substr(0, a.size() / 2));
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  EXPECT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpalog.state"); }, 10s));

  EXPECT_EQ(resume(), 1);
  EXPECT_NE(console().find("Another run goes on from vorpalog.state"), std::string::npos)
      << console();

  append(log_, a.substr(a.size() / 2) + "[1] marker one\n");
  EXPECT_TRUE(test::eventually([&] { return has("[1] marker one"); }, 1s));
  const long before = cpu_ticks(follower);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_ticks(follower) - before, 20) << "it used the processor while nothing came";

  fs::rename(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, b + "[1] marker two\n");
  EXPECT_TRUE(test::eventually([&] { return has("[1] marker two"); }, 2s));

  append(log_, c.substr(0, c.size() / 2));
  std::this_thread::sleep_for(300ms);
  fs::copy_file(log_, dir_ / "vorpa.log.1", fs::copy_options::overwrite_existing);
  append(dir_ / "vorpa.log.1", c.substr(c.size() / 2));  // written before the cut, read there
  test::write_file(log_, "[1] marker three\n");
  EXPECT_TRUE(test::eventually([&] { return has("[1] marker three"); }, 2s));

  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM);
  const std::string followed = test::read_file(dir_ / "follow-console");
  EXPECT_TRUE(followed.ends_with("Interrupted.")) << followed;
  EXPECT_NE(followed.find("vorpa.log was rotated"), std::string::npos) << followed;

  append(log_, "[1] after the stop\n");
  ASSERT_EQ(resume(), 0) << console();
  Files got = split_logs(out_);
  // The markers came in the log the follower read; the plain run had them at the same places.
  for (auto& [name, contents] : got) {
    for (const char* marker :
         {"[1] marker one\r\n", "[1] marker two\r\n", "[1] marker three\r\n"}) {
      if (const std::size_t at = contents.find(marker); at != std::string::npos)
        contents.erase(at, std::string_view(marker).size());
    }
  }
  expect_same(got, want);
}

// A following run saves its state every few seconds; killed after such a save, with lines written
// since, the run after it writes none of them twice: a few lines, and a burst larger than half
// the buffers, which the second thread writes.
TEST_F(ResumeTest, AFollowerKilledAfterASaveLeavesNoLineTwice) {
  std::string burst;
  for (int i = 0; burst.size() < (3u << 20); ++i)
    burst += "[1] burst " + std::to_string(i) + std::string(100, '.') + "\n";
  for (const std::string& after_save : {std::string("[1] c1\n"), burst}) {
    SCOPED_TRACE(after_save.size());
    fresh_folders();
    test::write_file(log_, "[1] a1\n");
    const pid_t follower = test::start_tool(out_, dir_ / "follow-console",
                                            {"--resume", "--follow", log_.string()}, {});
    const auto main_log = [&] { return test::read_file(out_ / "vorpam.log"); };
    ASSERT_TRUE(test::eventually([&] { return main_log() == "[1] a1\r\n"; }, 2s));
    append(log_, "[1] b1\n");
    std::this_thread::sleep_for(6s);  // a save after b1
    append(log_, after_save);
    const std::string last = after_save.substr(after_save.rfind('\n', after_save.size() - 2) + 1);
    const std::string last_written = last.substr(0, last.size() - 1) + "\r\n";
    ASSERT_TRUE(test::eventually([&] { return main_log().ends_with(last_written); }, 3s));
    ::kill(follower, SIGKILL);
    test::wait_tool(follower);
    ASSERT_EQ(resume(), 0) << console();
    std::string want = "[1] a1\r\n[1] b1\r\n";
    for (std::size_t at = 0; at < after_save.size();) {
      const std::size_t end = after_save.find('\n', at);
      want += after_save.substr(at, end - at) + "\r\n";
      at = end + 1;
    }
    EXPECT_TRUE(main_log() == want) << main_log().size() << " bytes against " << want.size();
  }
}

// After a save, the lines that go out on the second thread are noted too: a follower killed after
// a burst of them, before its next save, leaves the next run the records to find them by.
TEST_F(ResumeTest, ABurstAfterASaveIsNotWrittenAgainAfterAKill) {
  test::write_file(log_, "[1] a1\n");
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  const auto main_log = [&] { return test::read_file(out_ / "vorpam.log"); };
  ASSERT_TRUE(test::eventually([&] { return main_log() == "[1] a1\r\n"; }, 2s));
  struct stat saved {};
  ASSERT_EQ(::stat((out_ / "vorpalog.state").c_str(), &saved), 0);
  append(log_, "[1] b1\n");
  ASSERT_TRUE(test::eventually(
      [&] {
        struct stat now {};
        return ::stat((out_ / "vorpalog.state").c_str(), &now) == 0 && now.st_ino != saved.st_ino;
      },
      10s));
  std::string burst;
  std::string want = "[1] a1\r\n[1] b1\r\n";
  for (int i = 0; burst.size() < (8u << 20); ++i) {
    const std::string line = "[1] burst " + std::to_string(i) + std::string(100, '.');
    burst += line + "\n";
    want += line + "\r\n";
  }
  append(log_, burst);
  ASSERT_TRUE(test::eventually([&] { return main_log().size() >= want.size(); }, 3s));
  ::kill(follower, SIGKILL);
  test::wait_tool(follower);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(main_log().size(), want.size());
  EXPECT_TRUE(main_log() == want);
}

// A rotated log whose last line never got its end: the generations are one input, so that line
// ends with the new log's first line, and only that one; the new log's other lines go to their
// own files. With a 0x1A at the old log's end too: the input goes on after it, so it is a byte of
// the line.
TEST_F(ResumeTest, TheUnendedLastLineOfARotatedLogGoesOnInTheNewOne) {
  for (const std::string end : {"", "\x1a"}) {
    SCOPED_TRACE(end.empty() ? "no 0x1A" : "0x1A");
    fresh_folders();
    test::write_file(log_, "[1] started client #2, id=100\n[1] half" + end);
    ASSERT_EQ(resume(), 0) << console();
    fs::rename(log_, dir_ / "vorpa.log.1");
    test::write_file(log_, "-way\n[100] for client 2\n[1] main\n");
    ASSERT_EQ(resume(), 0) << console();
    EXPECT_EQ(test::read_file(out_ / "vorpam.log"),
              "[1] started client #2, id=100\r\n[1] half" + end + "-way\r\n[1] main\r\n");
    EXPECT_EQ(test::read_file(out_ / "vorpac2.log"),
              "\r\n[100] for client 2Outgoing call\r\n[100] for client 2\r\n");
  }
}

// Following through rotations by renaming: the old log's last line, and lines the mailer still
// writes to it under its new name before it opens the new log, are neither torn, glued nor lost;
// a new name that cannot be opened for a while is waited for without using the processor.
TEST_F(ResumeTest, AFollowerFinishesTheRenamedLogWhateverComesAfterTheSwitch) {
  test::write_file(log_, "[1] a\n");
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpam.log"); }, 2s));
  {
    std::ofstream mailer(log_, std::ios::binary | std::ios::app);
    mailer << "[1] half-" << std::flush;
    std::this_thread::sleep_for(300ms);
    fs::rename(log_, dir_ / "vorpa.log.1");
    fs::create_directory(log_);  // not yet a log
    std::this_thread::sleep_for(300ms);
    const long before = cpu_ticks(follower);
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_ticks(follower) - before, 20) << "it used the processor while nothing came";
    fs::remove(log_);
    test::write_file(log_, "");
    std::this_thread::sleep_for(1s);
    // A 0x1A that ends the old log: the input goes on after it, in the new log's first line.
    mailer << "line\n[1] late in the old log\n\x1a" << std::flush;
  }
  append(log_, "[1] new\n");
  std::this_thread::sleep_for(1500ms);
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(test::read_file(out_ / "vorpam.log"),
            "[1] a\r\n[1] half-line\r\n[1] late in the old log\r\n\x1a[1] new\r\n");
}

// Copied and truncated while the follower could not look (a paused process, a busy machine), the
// log grew past where the follower stood: it is not read on from there, in the middle of a line.
TEST_F(ResumeTest, AFollowerPausedAcrossACopyAndTruncateReadsTheNewLogFromItsStart) {
  test::write_file(log_, "[1] a1\n");
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpam.log"); }, 2s));
  std::this_thread::sleep_for(500ms);
  ::kill(follower, SIGSTOP);
  append(log_, "[1] a2\n");
  fs::copy_file(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, "[1] the new log's first line\n");
  ::kill(follower, SIGCONT);
  std::this_thread::sleep_for(1500ms);
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM);
  EXPECT_EQ(test::read_file(out_ / "vorpam.log"),
            "[1] a1\r\n[1] a2\r\n[1] the new log's first line\r\n");
}

// Copied and truncated, once or more, while the follower could not look: every copy holds lines
// no other file holds, read oldest first, then the log. Whether the log was empty when the
// follower last looked (just truncated: its mark tells nothing) or not, and whether the log ends
// up longer or shorter than where the reading stood.
TEST_F(ResumeTest, AFollowerPausedAcrossCopyAndTruncatesReadsEveryCopyInOrder) {
  struct Case {
    const char* name;
    bool truncated_first;             // the log truncated to nothing when the follower last looked
    std::vector<std::string> writes;  // each one copied and truncated away but the last
  };
  const Case cases[] = {
      {"empty log, one copy", true, {"[1] b\n", "[1] c\n"}},
      {"empty log, two copies", true, {"[1] b\n", "[1] c\n", "[1] the last d\n"}},
      {"read log, two copies, shorter", false, {"[1] b\n", "[1] c\n", "[1] d\n"}},
      {"read log, two copies, longer",
       false,
       {"[1] b\n", "[1] c\n", "[1] the last one, longer than the first d\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path log = dir / "vorpa.log";
    const fs::path out = dir / "out";
    fs::create_directory(out);
    test::write_file(log, "[1] the first line a\n");
    const fs::path console_path = dir / "follow-console";
    const pid_t follower =
        test::start_tool(out, console_path, {"--resume", "--follow", log.string()}, {});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(out / "vorpam.log"); }, 2s));
    std::this_thread::sleep_for(500ms);
    if (c.truncated_first) {
      fs::copy_file(log, dir / "vorpa.log.1");
      test::write_file(log, "");
      ASSERT_TRUE(test::eventually(
          [&] { return test::read_file(console_path).find("rotated") != std::string::npos; }, 3s));
      std::this_thread::sleep_for(500ms);
    }
    ::kill(follower, SIGSTOP);
    for (std::size_t i = 0; i + 1 < c.writes.size(); ++i) {
      append(log, c.writes[i]);
      // The copies shift up, as a rotation keeps them: the newest is .1.
      for (int n = 5; n >= 1; --n) {
        const fs::path from = dir / ("vorpa.log." + std::to_string(n));
        if (fs::exists(from)) fs::rename(from, dir / ("vorpa.log." + std::to_string(n + 1)));
      }
      fs::copy_file(log, dir / "vorpa.log.1");
      test::write_file(log, "");  // truncated in place
      std::this_thread::sleep_for(20ms);
    }
    append(log, c.writes.back());
    ::kill(follower, SIGCONT);
    std::this_thread::sleep_for(1500ms);
    ::kill(follower, SIGTERM);
    EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM)
        << test::read_file(console_path);
    std::string expected = "[1] the first line a\r\n";
    for (const std::string& w : c.writes)
      expected += w.substr(0, w.size() - 1) + "\r\n";
    EXPECT_EQ(test::read_file(out / "vorpam.log"), expected) << test::read_file(console_path);
  }
}

// A registration line longer than the buffers waits for its end when the log is copied and cut:
// it is read again whole from the copy, as if its first pieces had never been seen.
TEST_F(ResumeTest, ALongLineThatWaitedIsReadAgainWholeAfterACopyAndTruncate) {
  const std::string start = "[5] started client #3, id=5 " + std::string(300000, 'x');
  test::write_file(log_, "[1] a\n" + start);
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpam.log"); }, 2s));
  std::this_thread::sleep_for(1500ms);  // its first pieces routed, its end waited for
  append(log_, " end\n");
  fs::copy_file(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, "[5] for client 3\n");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpac3.log"); }, 3s));
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM);
  const std::string main_log = test::read_file(out_ / "vorpam.log");
  EXPECT_TRUE(main_log == "[1] a\r\n" + start + " end\r\n")
      << main_log.substr(main_log.size() - 40);
  EXPECT_EQ(test::read_file(out_ / "vorpac3.log"),
            "\r\n[5] for client 3\r\nOutgoing call\r\n[5] for client 3\r\n");
}

// A line the mailer was writing when the log was renamed goes on in the new log, which is then
// copied and truncated before that line ends: the line is still one line, and it is read in
// order from the three files.
TEST_F(ResumeTest, ALineAcrossTwoRotationsIsOneLine) {
  test::write_file(log_, "[1] a\n[1] par");
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpam.log"); }, 2s));
  fs::rename(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, "tial");
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(dir_ / "follow-console").find("rotated") != std::string::npos; },
      3s));
  append(log_, "ly");
  std::this_thread::sleep_for(300ms);
  fs::copy_file(log_, dir_ / "vorpa.log.1", fs::copy_options::overwrite_existing);
  test::write_file(log_, " done\n[1] b\n");
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(out_ / "vorpam.log").ends_with("[1] b\r\n"); }, 3s))
      << test::read_file(out_ / "vorpam.log");
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM);
  EXPECT_EQ(test::read_file(out_ / "vorpam.log"), "[1] a\r\n[1] partially done\r\n[1] b\r\n");
}

// What a killed run wrote to a file this run may write but not read cannot be found there: the
// run must not write it again without a word.
TEST_F(ResumeTest, AKilledRunsLinesInAFileThatCannotBeReadAreNotRepeatedInSilence) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << "needs root to run as nobody";
  fs::permissions(dir_.path(), fs::perms::all);
  test::ToolOptions as_nobody;
  as_nobody.as_nobody = true;
  fs::permissions(out_, fs::perms::all);
  test::write_file(log_, "[1] a\n");
  ASSERT_EQ(test::shell_status(test::wait_tool(
                test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, as_nobody))),
            0);
  fs::permissions(out_ / "vorpam.log", fs::perms::owner_write | fs::perms::others_write);
  append(log_, "[1] b\n");
  const pid_t killed = test::start_tool(out_, dir_ / "follow-console",
                                        {"--resume", "--follow", log_.string()}, as_nobody);
  std::this_thread::sleep_for(1500ms);  // b written, no save yet
  ::kill(killed, SIGKILL);
  test::wait_tool(killed);
  const int status = test::shell_status(test::wait_tool(
      test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, as_nobody)));
  const std::string main_log = test::read_file(out_ / "vorpam.log");
  EXPECT_TRUE(main_log == "[1] a\r\n[1] b\r\n" || status != 0)
      << main_log << " status " << status << ": " << console();
}

// A line that went into no file is never passed over by a saved state: the run ends as if killed
// there, says so, and the next run writes it. Here a stop comes while another program holds the
// lock of the main log, or of a task log, whose lines are then neither written nor moved to the
// main log; the files written before the stop hold lines that the next run finds there.
TEST_F(ResumeTest, LinesLostToAStopAreWrittenByTheNextRun) {
  std::mt19937 random(5);
  const std::string log = mailer_log(random, 300, false);
  const Files want = plain_run(log);
  ASSERT_TRUE(want.contains("vorpac1.log"));
  for (const char* locked : {"vorpam.log", "vorpac1.log"}) {
    SCOPED_TRACE(locked);
    fresh_folders();
    test::write_file(log_, log);
    test::write_file(out_ / locked, "");
    {
      const UniqueFd held(::open((out_ / locked).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
      const pid_t run = test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, {});
      ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpalog.state"); }, 5s));
      std::this_thread::sleep_for(300ms);  // the lines read, the lock waited for
      ::kill(run, SIGTERM);
      EXPECT_EQ(test::shell_status(test::wait_tool(run)), 128 + SIGTERM);
    }
    EXPECT_NE(console().find("Cannot write to " + std::string(locked) +
                             ": Interrupted system call!\nSome lines of this run are in no file"),
              std::string::npos)
        << console();
    ASSERT_EQ(resume(), 0) << console();
    expect_same(split_logs(out_), want);
  }
}

// Short of descriptors, a run either writes every line (status 0) or ends at the first line that
// has no file, with status 1 and saying so, and the next run writes the rest: no line is doubled
// because the state's records had no descriptor, none moved to the main log for want of one. With
// room for one task log's descriptor besides its own, the run works.
TEST_F(ResumeTest, ARunShortOfDescriptorsWritesEveryLineOnceOverTwoRuns) {
#ifdef VORPALOG_SANITIZED
  // They test whether memory is readable through a pipe, and report a false finding when no
  // descriptor is left for it.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  std::string log;
  for (int task = 1; task <= 48; ++task)
    log += "[1] started client #" + std::to_string(task) + ", id=" + std::to_string(1000 + task) +
           "\n";
  for (int round = 0; round < 4; ++round) {
    for (int task = 1; task <= 48; ++task)
      log += "[" + std::to_string(1000 + task) + "] round " + std::to_string(round) + "\n";
    log += "[1] main after round " + std::to_string(round) + "\n";
  }
  const Files want = plain_run_with(log, {"48", "0"});
  for (const auto& [descriptors, works] : {std::pair<rlim_t, bool>{8, false}, {9, true}}) {
    SCOPED_TRACE(std::to_string(descriptors) + " descriptors");
    fresh_folders();
    test::write_file(log_, log);
    test::ToolOptions short_of_descriptors;
    short_of_descriptors.max_files = descriptors;
    const int status = test::shell_status(test::wait_tool(test::start_tool(
        out_, dir_ / "console", {"--resume", log_.string(), "48", "0"}, short_of_descriptors)));
    if (works) {
      EXPECT_EQ(status, 0) << console();
    }
    if (status == 0) {
      expect_same(split_logs(out_), want);
    } else {
      // Either the run began and went no further than a lost line, or it could not even save
      // the state it begins from: both say so, and leave nothing that the next run repeats.
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(
          console().find("vorpalog.state stays as it was saved last") != std::string::npos ||
          console().find("Cannot save vorpalog.state: Too many open files") != std::string::npos)
          << console();
    }
    ASSERT_EQ(resume(std::nullopt, {"48", "0"}), 0) << console();
    expect_same(split_logs(out_), want);
  }
}

// A run that cannot note in the state where it begins to write a file writes nothing to it: were
// it killed after such a write, the next run would write those lines again. It ends at once,
// saying so, and the run after it writes them.
TEST_F(ResumeTest, ARunThatCannotNoteItsStartWritesNothing) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << "needs root to run as nobody";
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(out_, fs::perms::all);
  test::ToolOptions as_nobody;
  as_nobody.as_nobody = true;
  const std::string first = "[1] started client #2, id=100\n[100] a\n";
  const std::string then = "[100] b\n[1] c\n";
  const Files want = plain_run(first + then);
  test::write_file(log_, first);
  ASSERT_EQ(test::shell_status(test::wait_tool(
                test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, as_nobody))),
            0);
  append(log_, then);
  const fs::path state = out_ / "vorpalog.state";
  fs::permissions(state, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Following, it would write at once and save only seconds later: a kill in between is the case.
  const pid_t unnoted = test::start_tool(out_, dir_ / "follow-console",
                                         {"--resume", "--follow", log_.string()}, as_nobody);
  int status = 0;
  const bool ended =
      test::eventually([&] { return ::waitpid(unnoted, &status, WNOHANG) == unnoted; }, 2s);
  if (!ended) {
    ::kill(unnoted, SIGKILL);
    test::wait_tool(unnoted);
  }
  const std::string said = test::read_file(dir_ / "follow-console");
  EXPECT_TRUE(ended && test::shell_status(status) == 1) << said;
  EXPECT_NE(said.find("Cannot note in the state where this run begins to write"), std::string::npos)
      << said;
  fs::permissions(state, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(test::shell_status(test::wait_tool(
                test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, as_nobody))),
            0)
      << console();
  expect_same(split_logs(out_), want);
}

// A state that another run's long line, cut by the log's end, had already changed: the line's
// first piece registered a task before its end came.
TEST_F(ResumeTest, ALongUnendedLineLeavesTheStateAsItWasBeforeIt) {
  const std::string line = "[5] started client #3, id=5 " + std::string(300000, 'x');
  test::write_file(log_, "[1] hello\n" + line);
  ASSERT_EQ(resume(), 0) << console();
  test::write_file(log_, "[1] hello\n" + line + "\n");
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_TRUE(test::read_file(out_ / "vorpam.log") == "[1] hello\r\n" + line + "\r\n");
  EXPECT_FALSE(fs::exists(out_ / "vorpac3.log")) << "the line registered its task before it came";
}

// A record torn by a crash ends the records that are read: a run that goes on from such a
// state and is killed leaves its own records where the next run can find them.
TEST_F(ResumeTest, ARunAfterATornRecordIsKilledWithoutALineTwice) {
  test::write_file(log_, "[1] a\n");
  ASSERT_EQ(resume(), 0) << console();
  append(out_ / "vorpalog.state",
         journal_record('w', "1 2 3 7 1 0 vorpam.log 0 7", 0).substr(0, 12));
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(dir_ / "follow-console").find("Working") != std::string::npos; },
      10s));
  append(log_, "[1] b\n");
  EXPECT_TRUE(test::eventually(
      [&] { return test::read_file(out_ / "vorpam.log") == "[1] a\r\n[1] b\r\n"; }, 2s));
  ::kill(follower, SIGKILL);
  test::wait_or_kill(follower);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(test::read_file(out_ / "vorpam.log"), "[1] a\r\n[1] b\r\n");
}

// Runs killed one after the other before any of them saves each go on from the same state: were
// each to add its record to the ones before, the state would grow with every kill, until it was
// larger than any state and the next run refused it.
TEST_F(ResumeTest, RunsKilledInARowLeaveTheStateNoLarger) {
  test::write_file(log_, "[1] a\n");
  ASSERT_EQ(resume(), 0) << console();
  std::string want = "[1] a\r\n";
  // The journal's records: the lines after the state's sum.
  const auto records = [&] {
    const std::string state = test::read_file(out_ / "vorpalog.state");
    const std::size_t sum = state.find("\nsum ");
    const std::size_t after =
        sum == std::string::npos ? state.size() : state.find('\n', sum + 1) + 1;
    return static_cast<std::size_t>(
        std::count(state.begin() + static_cast<std::ptrdiff_t>(std::min(after, state.size())),
                   state.end(), '\n'));
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const std::string line = "[1] killed " + std::to_string(run);
    append(log_, line + "\n");
    want += line + "\r\n";
    const pid_t follower = test::start_tool(out_, dir_ / "follow-console",
                                            {"--resume", "--follow", log_.string()}, {});
    EXPECT_TRUE(test::eventually([&] { return test::read_file(out_ / "vorpam.log") == want; }, 5s));
    ::kill(follower, SIGKILL);
    test::wait_or_kill(follower);
    // What the runs before wrote, written anew as one record as the run began, and the killed
    // run's own write-out: never more with every kill.
    EXPECT_LE(records(), 2u) << test::read_file(out_ / "vorpalog.state");
  }
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(test::read_file(out_ / "vorpam.log"), want);
}

// A state saved at the log's start, then written anew by a run that begins after a killed one:
// the generation it names is still found once rotated, also when that run too is killed before
// it wrote, with the rotated generation's lines in hand.
TEST_F(ResumeTest, AStateWrittenAnewStillFindsTheGenerationItNames) {
  test::write_file(log_, "");
  ASSERT_EQ(resume(), 0) << console();
  // A record torn by a kill: the run after it writes the state anew as it begins.
  append(out_ / "vorpalog.state",
         journal_record('w', "1 2 3 0 7 0 vorpam.log 0 7", 0).substr(0, 9));
  test::write_file(log_, "[1] a\n");
  fs::rename(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, "[1] b\n");
  {
    // Held here, the run waits with its lines of the copy in hand, and is killed there.
    const UniqueFd held(::open((out_ / "vorpam.log").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const pid_t run = test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, {});
    std::this_thread::sleep_for(500ms);  // the copy read, the lock waited for
    ::kill(run, SIGKILL);
    test::wait_tool(run);
  }
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(test::read_file(out_ / "vorpam.log"), "[1] a\r\n[1] b\r\n");
}

// The state's files are never opened through a link another user may have planted.
TEST_F(ResumeTest, LinksInPlaceOfTheStateAreNotFollowed) {
  test::write_file(dir_ / "precious", "keep me\n");
  fs::create_symlink(dir_ / "precious", out_ / "vorpalog.state.new");
  test::write_file(log_, "[1] a\n");
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(test::read_file(dir_ / "precious"), "keep me\n");

  // One put in place of the state while a follower runs: the record of where the follower
  // began to write is not appended to the file it leads to (the run appends through the
  // descriptor it took with the lock), and the state saved at the stop replaces the link.
  const pid_t follower =
      test::start_tool(out_, dir_ / "follow-console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(dir_ / "follow-console").find("Working") != std::string::npos; },
      10s));
  fs::remove(out_ / "vorpalog.state");
  fs::create_symlink(dir_ / "precious", out_ / "vorpalog.state");
  append(log_, "[1] b\n");
  EXPECT_TRUE(test::eventually(
      [&] { return test::read_file(out_ / "vorpam.log") == "[1] a\r\n[1] b\r\n"; }, 2s));
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_or_kill(follower)), 128 + SIGTERM);
  EXPECT_EQ(test::read_file(dir_ / "precious"), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(out_ / "vorpalog.state"));
}

// Whatever is found under the state's name, the run takes no longer than a look at it to say
// it cannot go on from there: it neither waits for a FIFO's writer nor reads a device or a file
// larger than any state, and a link that leads nowhere is no missing state to start over from.
TEST_F(ResumeTest, WhatCannotBeAStateEndsTheRunAtOnce) {
  const std::uint64_t most = max_state_bytes(10, 10);
  const fs::path state = out_ / "vorpalog.state";
  // Every slot of both kinds taken.
  const auto of_maximums = [](std::int32_t maximum) {
    ResumeState large;
    large.max_clients = large.max_servers = maximum;
    for (std::int32_t number = 0; number < maximum; ++number) {
      large.router.tasks.push_back({TaskKind::Client, number, 1000000 + number, false});
      large.router.tasks.push_back({TaskKind::Server, number, 2000000 + number, false});
    }
    return encode_state(large);
  };
  const struct {
    const char* kind;
    std::function<void()> make;
    const char* says;
    int status = 1;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0644), 0); }, "it is a FIFO"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", state); }, "it is a device"},
      {"folder", [&] { fs::create_directory(state); }, "it is a folder"},
      {"sparse file of 2 GiB",
       [&] {
         test::write_file(state, "");
         fs::resize_file(state, 2ull << 30);
       },
       "it is larger than the"},
      {"one byte past the bound", [&] { test::write_file(state, std::string(most + 1, 'x')); },
       "it is larger than the"},
      {"at the bound, read", [&] { test::write_file(state, std::string(most, 'x')); },
       "is not a state that vorpalog saved"},
      // Larger maximums give larger states: told as such, not as a file to move away.
      {"a state of larger maximums, past the bound",
       [&] {
         const std::string large = of_maximums(40000);
         ASSERT_GT(large.size(), most);
         test::write_file(state, large);
       },
       "was saved with the maximums 40000 and 40000", 2},
      {"link that leads nowhere",
       [&] { fs::create_symlink(dir_ / "unmounted" / "vorpalog.state", state); },
       "it is a link that leads nowhere, maybe to a volume not mounted: mount it, or remove"},
  };
  test::write_file(log_, "[1] a\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fresh_folders();
    c.make();
    const fs::file_status was = fs::symlink_status(state);
    std::uint64_t read = 0;
    const pid_t pid = test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, {});
    EXPECT_EQ(test::shell_status(test::wait_or_kill(pid, 5s, &read)), c.status);
    EXPECT_NE(console().find(c.says), std::string::npos) << console();
    EXPECT_LT(read, most + (1 << 20)) << "it read what it found";
    EXPECT_FALSE(fs::exists(out_ / "vorpam.log"));
    EXPECT_EQ(fs::symlink_status(state).type(), was.type());
  }
}

// A generation's line ends with the birth of its file where it is known; a state saved before
// the birth was kept, or on a file system that does not tell it, has none, and is read with the
// birth unknown (the file then told by device and inode alone).
TEST(StateText, AGenerationsBirthIsKeptAndALineWithoutOneIsRead) {
  // The text of a state with that generation line: a decoded state keeps views into it.
  const auto text_of = [](const std::string& generation_line) {
    std::string text =
        "vorpalog state 2\n" + generation_line + "\nmaximums 10 10\nline-id 1\n" + "current - -\n";
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(hash_bytes(text)));
    return text + "sum " + sum + "\n";
  };
  const std::string line =
      "generation r 64768 12 1700000000000000000 40 40 0123456789abcdef "
      "fedcba9876543210";
  const std::string before_text = text_of(line);
  const DecodedState before = decode_state(before_text);
  ASSERT_EQ(before.problem, DecodedState::Problem::none);
  ASSERT_EQ(before.state.input.size(), 1u);
  EXPECT_EQ(before.state.input[0].born, std::chrono::system_clock::time_point{});
  EXPECT_EQ(before.state.input[0].inode, 12u);

  const std::string with_birth_text = text_of(line + " 1690000000123456789");
  const DecodedState with_birth = decode_state(with_birth_text);
  ASSERT_EQ(with_birth.problem, DecodedState::Problem::none);
  EXPECT_EQ(with_birth.state.input[0].born.time_since_epoch(),
            std::chrono::nanoseconds(1690000000123456789));
  Generation rest = with_birth.state.input[0];
  rest.born = {};
  EXPECT_EQ(rest, before.state.input[0]);
  const std::string again = encode_state(with_birth.state);
  EXPECT_EQ(decode_state(again).state, with_birth.state);

  for (const char* bad : {" 0", " -5", " x", " 1 2"}) {
    const std::string text = text_of(line + bad);
    EXPECT_NE(decode_state(text).problem, DecodedState::Problem::none) << bad;
  }
}

// The bound on what is read fits the largest state the maximums allow: every slot taken, every
// number at its longest, and a record for each file, each with the longest name.
TEST(StateBound, HoldsTheLargestStateTheMaximumsAllow) {
  for (const auto& [clients, servers] : {std::pair{0, 0}, {10, 10}, {3, 200}}) {
    ResumeState state;
    state.max_clients = clients;
    state.max_servers = servers;
    Generation widest;
    widest.stage = Generation::Stage::begun;
    widest.device = std::numeric_limits<dev_t>::max();
    widest.inode = std::numeric_limits<ino_t>::max();
    widest.modified = std::chrono::system_clock::time_point::max();
    widest.born = std::chrono::system_clock::time_point::max();
    widest.mark = {~0ull, ~0ull, ~0ull, ~0ull};
    state.input.assign(kGenerationsMost, widest);
    state.router.line_id = std::numeric_limits<std::int32_t>::min();
    state.router.current = {std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::min()};
    const std::int64_t slots = slot_count(clients) + slot_count(servers);
    for (std::int64_t i = 0; i < slots; ++i) {
      state.router.tasks.push_back({i < slot_count(clients) ? TaskKind::Client : TaskKind::Server,
                                    std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::min(), true});
    }
    EXPECT_LE(encode_state(state).size() + max_journal_bytes(clients, servers),
              max_state_bytes(clients, servers))
        << clients << " " << servers;
  }
}

// A record of where a run begins to write that cannot be added to the state is a failure of its
// own, told once the write-outs are over: told from inside one, to a console that nobody reads
// for now, it had the console's wait write out the very files being written, their lines twice.
TEST_F(ResumeTest, AStartThatCannotBeNotedIsToldAfterTheWriteOutsToAConsoleThatStalls) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << "needs root to run as nobody";
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(out_, fs::perms::all);
  test::ToolOptions as_nobody;
  as_nobody.as_nobody = true;
  const std::vector<std::string> args{"--resume", log_.string(), "400", "400"};
  test::write_file(log_, "[1] hello\n");
  ASSERT_EQ(test::shell_status(
                test::wait_tool(test::start_tool(out_, dir_ / "console", args, as_nobody))),
            0)
      << console();
  // Readable, so the run goes on from it; not writable, so that no record can be added.
  fs::permissions(out_ / "vorpalog.state",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string more;
  for (int task = 0; task < 200; ++task) {
    more += "[1] started client #" + std::to_string(task) + ", id=" + std::to_string(1000 + task) +
            "\n[" + std::to_string(1000 + task) + "] line " + std::to_string(task) + "\n";
  }
  append(log_, more);
  test::write_file(dir_ / "whole.log", "[1] hello\n" + more);
  ASSERT_EQ(
      test::shell_status(test::wait_tool(test::start_tool(
          plain_, dir_ / "plain-console", {(dir_ / "whole.log").string(), "400", "400"}, {}))),
      0);
  const Files want = split_logs(plain_);

  // A pipe already full: the console waits for its reader, who comes a moment later.
  int console_pipe[2];
  ASSERT_EQ(::pipe(console_pipe), 0);
  ::fcntl(console_pipe[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, '.');
  while (::write(console_pipe[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(console_pipe[1], F_SETFL, 0);
  as_nobody.stdout_fd = console_pipe[1];
  const pid_t pid = test::start_tool(out_, dir_ / "console", args, as_nobody);
  ::close(console_pipe[1]);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string said;
  char block[65536];
  for (ssize_t got; (got = ::read(console_pipe[0], block, sizeof block)) != 0;) {
    if (got < 0 && errno != EINTR) break;
    if (got > 0) said.append(block, static_cast<std::size_t>(got));
  }
  ::close(console_pipe[0]);
  EXPECT_EQ(test::shell_status(test::wait_tool(pid)), 1);
  EXPECT_NE(said.find("begins to write"), std::string::npos)
      << said.substr(std::min(said.size(), said.find_first_not_of('.')));
  // Lines whose start could not be noted were not written; the next run, free to note, writes
  // them, each once.
  fs::permissions(out_ / "vorpalog.state", fs::perms::all);
  ASSERT_EQ(test::shell_status(
                test::wait_tool(test::start_tool(out_, dir_ / "console", args, as_nobody))),
            0)
      << console();
  expect_same(split_logs(out_), want);
}

}  // namespace
}  // namespace vorpalog
