// Rotations at awkward moments for runs with --resume: the output folder must end up as one
// plain run over the log's generations, concatenated, leaves it, or the console must say that
// lines may have been missed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/resume_state.h"
#include "app/run.h"
#include "io/input/generations.h"
#include "io/input/growing_log.h"
#include "io/input/line_reader.h"
#include "resume_folders.h"
#include "routing/hash.h"
#include "stream.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using namespace std::chrono_literals;

class RotationEdgeTest : public test::ResumeFolders {
 protected:
  // Empty when `got` is `want`; else where the first file differs, briefly.
  static std::string difference(const Files& got, const Files& want) {
    for (const auto& [name, contents] : want) {
      const auto found = got.find(name);
      if (found == got.end()) return name + " missing";
      const std::string& have = found->second;
      if (have == contents) continue;
      std::size_t at = 0;
      while (at < contents.size() && at < have.size() && contents[at] == have[at])
        ++at;
      return name + " differs from byte " + std::to_string(at) + " (" +
             std::to_string(have.size()) + " bytes, want " + std::to_string(contents.size()) +
             "): " + have.substr(at > 40 ? at - 40 : 0, 80);
    }
    return got.size() == want.size() ? "" : "other files";
  }
  // Lines of three tasks, `word` in each, up to `size` bytes: long enough to stop a run inside.
  static std::string long_log(const std::string& word, std::size_t size) {
    std::string log;
    for (int i = 0; log.size() < size; ++i)
      log += "[" + std::to_string(i % 3) + "] " + word + " " + std::to_string(i) + " .........\n";
    return log;
  }
  static void append(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app).write(bytes.data(), bytes.size());
  }
  // From a hook in the follower's child: `path` last written when `like` was, or `later` seconds
  // after, so that the two fall in one tick of the file clock or in two.
  static void written_as(const std::string& path, const std::string& like, time_t later = 0) {
    struct stat st {};
    if (::stat(like.c_str(), &st) != 0) ::_exit(99);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + later, st.st_mtim.tv_nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ::_exit(99);
  }
  // Whether the split log `file` comes to hold `text` within a few seconds.
  static bool comes_to_hold(const fs::path& file, std::string_view text) {
    return test::eventually([&] { return test::read_file(file).find(text) != std::string::npos; },
                            10s);
  }

  fs::path old_ = dir_ / "vorpa.log.1";
};

// Renamed, the new log made empty at once, the mailer still writing the old one: a run that
// starts then (a plain run, or a follower restarted after a kill) must not give up the old log
// before the new one has bytes.
TEST_F(RotationEdgeTest, ARunStartedWhileTheRenamedLogIsStillWrittenLosesNothing) {
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follower" : "plain run");
    fresh_folders();
    const std::string first = "[1] started client #1, id=5\n[5] a\n";
    const std::string second = "[5] b\n[5] c, the mailer's last line in the old log\n";
    const std::string third = "[5] d, in the new log\n";
    const Files want = plain_run(first + second + third);
    test::write_file(log_, first);
    ASSERT_EQ(resume(), 0) << console();
    append(log_, second.substr(0, 6));
    fs::rename(log_, old_);
    test::write_file(log_, "");
    if (follow) {
      const pid_t follower =
          test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
      ASSERT_TRUE(
          test::eventually([&] { return console().find("Working...") != std::string::npos; }, 5s));
      std::this_thread::sleep_for(300ms);
      append(old_, second.substr(6));
      std::this_thread::sleep_for(300ms);
      append(log_, third);
      std::this_thread::sleep_for(1500ms);
      ::kill(follower, SIGTERM);
      test::wait_tool(follower);
    } else {
      ASSERT_EQ(resume(), 0) << console();
      append(old_, second.substr(6));
      append(log_, third);
    }
    ASSERT_EQ(resume(), 0) << console();
    EXPECT_EQ(difference(split_logs(out_), want), "") << console();
    fs::remove(old_);
  }
}

// The state is at the log's start: the run before saw the log empty, or was killed before it
// saved any state but the first (a first run over a long log, killed). Since then the log got
// lines and was rotated once. Its lines are in the copy; they must be read, or, where the copy
// cannot be told, the console must say that they may have been missed.
TEST_F(RotationEdgeTest, ALogRotatedAfterAStateAtItsStartIsNotSkippedInSilence) {
  enum class Before { empty_log, killed_first_run };
  for (const Before before : {Before::empty_log, Before::killed_first_run}) {
    for (const bool by_copy : {false, true}) {
      SCOPED_TRACE(std::string(before == Before::empty_log ? "empty log, " : "killed, ") +
                   (by_copy ? "copied and truncated" : "renamed"));
      fresh_folders();
      fs::remove(old_);
      const std::string first = "[1] started client #1, id=5\n[5] a\n";
      const std::string second = "[5] b\n";
      const Files want = plain_run(first + second);
      if (before == Before::empty_log) {
        test::write_file(log_, "");
        ASSERT_EQ(resume(), 0) << console();
        append(log_, first);
      } else {
        // As the first run leaves the state when it is killed before its end.
        test::write_file(log_, first);
        ResumeState state;
        state.input = {*generation_of(describe(UniqueFd(::open(log_.c_str(), O_RDONLY)), "log"),
                                      Generation::Stage::reading, 0)};
        test::write_file(out_ / "vorpalog.state", encode_state(state));
      }
      if (by_copy) {
        fs::copy_file(log_, old_);
        test::write_file(log_, "");
      } else {
        fs::rename(log_, old_);
      }
      append(log_, second);
      ASSERT_EQ(resume(), 0) << console();
      if (before == Before::killed_first_run) {
        EXPECT_EQ(difference(split_logs(out_), want), "") << console();
      } else if (split_logs(out_) != want) {
        EXPECT_NE(console().find("missed"), std::string::npos)
            << "the first log's lines are nowhere, and the console does not say so: " << console();
      }
    }
  }
}

// A run without --follow, held up while it reads a long log (stopped, swapped out), across a
// copy-and-truncate after which the new log grew past where the run would stop: the bytes it
// reads on are not the log it began. The copy holds the rest.
TEST_F(RotationEdgeTest, ARunHeldUpAcrossACopyAndTruncateDoesNotReadTheNewLogAsTheOld) {
  const std::string first = long_log("old", 24u << 20);
  const std::string second = long_log("new", 28u << 20);
  const Files want = plain_run(first + second);
  test::write_file(log_, first);
  const pid_t run = test::start_tool(out_, dir_ / "console", {"--resume", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return test::bytes_read(run) > (2u << 20); }, 5s));
  ::kill(run, SIGSTOP);
  fs::copy_file(log_, old_);
  test::write_file(log_, second);
  ::kill(run, SIGCONT);
  // What it read of the new log at the old log's offsets cannot be taken back: it says so, and
  // leaves its state, so that the next run reads the rest of the old log from the copy and the
  // new log whole. Lines may then be there twice, but none is missing.
  const int status = test::shell_status(test::wait_tool(run));
  const std::string first_console = console();
  if (status != 0) {
    EXPECT_NE(first_console.find("was rotated meanwhile"), std::string::npos) << first_console;
  }
  ASSERT_EQ(resume(), 0) << console();
  const Files got = split_logs(out_);
  if (status == 0) {
    EXPECT_EQ(difference(got, want), "") << first_console;  // the run was not held up after all
    return;
  }
  for (const auto& [name, contents] : want) {
    std::map<std::string, int> lines;
    std::istringstream have(got.count(name) ? got.at(name) : "");
    for (std::string line; std::getline(have, line);)
      ++lines[line];
    std::istringstream wanted(contents);
    int missing = 0;
    for (std::string line; std::getline(wanted, line);)
      missing += --lines[line] < 0;
    EXPECT_EQ(missing, 0) << name;
  }
}

// A follower that catches up with a long log while it is copied and truncated: the copy holds
// every byte the follower had not read; nothing may be missed.
TEST_F(RotationEdgeTest, AFollowerCatchingUpFindsTheCopyOfALogTruncatedMeanwhile) {
  const std::string first = long_log("old", 24u << 20);
  const std::string second = "[0] new 0\n[1] new 1\n";
  const Files want = plain_run(first + second);
  test::write_file(log_, first);
  const pid_t follower =
      test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return test::bytes_read(follower) > (2u << 20); }, 5s));
  fs::copy_file(log_, old_);
  test::write_file(log_, second);
  std::this_thread::sleep_for(2s);
  ::kill(follower, SIGTERM);
  test::wait_tool(follower);
  const std::string follower_console = console();
  resume();
  EXPECT_EQ(follower_console.find("missed"), std::string::npos) << follower_console;
  EXPECT_EQ(difference(split_logs(out_), want), "");
}

// Copied and truncated while the mailer was inside a line: the rest of that line comes at the
// new log's start. The line is one line of the concatenated generations.
TEST_F(RotationEdgeTest, ALineCutByCopyAndTruncateIsOneLine) {
  const std::string first = "[1] started client #1, id=5\n[5] a\n[5] the line the cut";
  const std::string second = " went through\n[5] b\n";
  const Files want = plain_run(first + second);
  test::write_file(log_, first);
  ASSERT_EQ(resume(), 0) << console();
  fs::copy_file(log_, old_);
  test::write_file(log_, second);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(difference(split_logs(out_), want), "") << console();
}

// The old log's last byte is a 0x1A and the line it ends inside goes on in the new log: read as
// one input with it, that 0x1A is no end of the input but a byte of the line, as in the plain
// run. Also where the 0x1A falls about the end of the reader's first block, and before the CR LF
// that the new log starts with; by a run that finds the renamed log, and by a follower.
TEST_F(RotationEdgeTest, ASubThatEndsTheOldLogInsideALineIsAByteOfIt) {
  const std::string head = "[1] started client #1, id=5\n[5] a\n";
  // A line of task 5 whose 0x1A is `at` bytes past where the run goes on reading.
  const auto long_line = [](std::size_t at) { return "[5] " + std::string(at - 4, 'x') + "\x1a"; };
  const std::size_t block = LineReader::kBufferBytes;
  const struct {
    std::string old_rest;  // after `head`
    std::string next;
  } cases[] = {
      {"[5] half\x1a", "-way\n[5] b\n"}, {"[5] whole\n\x1a", "[5] b\n"},
      {"[5] end\x1a", "\r\n[5] b\n"},    {long_line(block - 1), "\r\n[5] b\n"},
      {long_line(block), "y\n[5] b\n"},  {long_line(block + 1), "y\n[5] b\n"},
  };
  for (const bool follow : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(follow ? "follower, " : "run, ") + "the 0x1A " +
                   std::to_string(c.old_rest.size() - 1) + " bytes past the mark");
      fresh_folders();
      fs::remove(old_);
      const Files want = plain_run(head + c.old_rest + c.next);
      test::write_file(log_, head);
      ASSERT_EQ(resume(), 0) << console();
      pid_t follower = -1;
      if (follow) {
        follower =
            test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
        ASSERT_TRUE(test::eventually(
            [&] { return console().find("Working...") != std::string::npos; }, 5s));
      }
      append(log_, c.old_rest);
      fs::rename(log_, old_);
      test::write_file(log_, c.next);
      if (follow) {
        EXPECT_TRUE(test::eventually([&] { return split_logs(out_) == want; }, 5s));
        ::kill(follower, SIGTERM);
        test::wait_tool(follower);
      }
      ASSERT_EQ(resume(), 0) << console();
      EXPECT_EQ(difference(split_logs(out_), want), "") << console();
    }
  }
}

// A writer that ends its log with a 0x1A takes that mark off before it appends, as this tool does
// to its own files: the log gets one byte shorter, or holds another byte where the mark was. For
// a follower that is no truncation and the 0x1A no byte of the line: whether the mark was there
// when the follower started or came while it followed, and whether the rest came at once.
TEST_F(RotationEdgeTest, AWriterThatTakesOffTheFinalMarkBeforeItAppendsTruncatesNothing) {
  for (const bool mark_before_start : {true, false}) {
    for (const bool pause : {false, true}) {
      SCOPED_TRACE(std::string(mark_before_start ? "mark there at the start" : "mark came") +
                   (pause ? ", a pause after it was taken off" : ""));
      fresh_folders();
      test::write_file(log_, mark_before_start ? "[1] a\n[1] b\x1a" : "[1] a\n");
      const pid_t follower =
          test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
      ASSERT_TRUE(test::eventually(
          [&] { return test::read_file(out_ / "vorpam.log") == "[1] a\r\n"; }, 5s));
      if (!mark_before_start) {
        append(log_, "[1] b\x1a");
        std::this_thread::sleep_for(300ms);  // read by the follower
      }
      fs::resize_file(log_, fs::file_size(log_) - 1);
      if (pause) std::this_thread::sleep_for(1500ms);
      append(log_, "c\n[1] d\n");
      EXPECT_TRUE(test::eventually(
          [&] { return test::read_file(out_ / "vorpam.log") == "[1] a\r\n[1] bc\r\n[1] d\r\n"; },
          5s))
          << test::read_file(out_ / "vorpam.log");
      ::kill(follower, SIGTERM);
      EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM) << console();
      EXPECT_EQ(console().find("truncated"), std::string::npos) << console();
    }
  }
}

// A state that is a link to a file elsewhere (the README's "volume") stays a link: a save
// replaces the file it leads to, not the link.
TEST_F(RotationEdgeTest, AStateThatIsALinkStaysOne) {
  fs::create_directory(dir_ / "volume");
  test::write_file(log_, "[5] a\n");
  ASSERT_EQ(resume(), 0) << console();
  fs::rename(out_ / "vorpalog.state", dir_ / "volume" / "state");
  fs::create_symlink(dir_ / "volume" / "state", out_ / "vorpalog.state");
  append(log_, "[5] b\n");
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_TRUE(fs::is_symlink(out_ / "vorpalog.state"));
  const DecodedState saved = decode_state(test::read_file(dir_ / "volume" / "state"));
  ASSERT_EQ(saved.problem, DecodedState::Problem::none);
  EXPECT_EQ(saved.state.input.back().mark.position, 12u);
}

// A follower that finds the log renamed lists the generations it missed after the new log's
// name was opened: rotated many times in a moment, the new log may itself be rotated and
// compressed by then. Its compressed copy, and any generation written after it, is no missed
// generation to read before it: only the one written between the two, even in the tick of the
// file clock the new log was written in (copied away just before the log was truncated and
// written anew), as it holds bytes that the new log does not.
TEST_F(RotationEdgeTest, TheNewLogsOwnCopyIsNoGenerationMissedBeforeIt) {
  const auto open_file = [](const fs::path& path) {
    return describe(UniqueFd(::open(path.c_str(), O_RDONLY)), path.filename().string());
  };
  const fs::path read = dir_ / "read";
  const fs::path missed = dir_ / "missed";
  const fs::path next = dir_ / "next";
  append(read, "[1] read\n");
  std::this_thread::sleep_for(20ms);
  append(missed, "[1] missed\n");
  std::this_thread::sleep_for(20ms);
  append(next, "[1] the new log\n");
  const std::string gzip = "gzip -k " + next.string();
  ASSERT_EQ(std::system(gzip.c_str()), 0);  // keeps the time it was last written
  std::this_thread::sleep_for(20ms);
  append(dir_ / "later", "[1] after the new log\n");

  const std::vector<Generation> finished{*finished_generation(open_file(read))};
  for (const bool same_tick : {false, true}) {
    SCOPED_TRACE(same_tick ? "missed in the new log's tick" : "missed before it");
    if (same_tick) {
      struct stat st {};
      ASSERT_EQ(::stat(next.c_str(), &st), 0);
      const timespec times[2] = {st.st_mtim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, missed.c_str(), times, 0), 0);
    }
    std::vector<LogFile> rotated;
    for (const char* name : {"later", "next.gz", "missed"})
      rotated.push_back(open_file(dir_ / name));
    const LogFile log = open_file(next);
    const std::vector<LogFile> since =
        written_since(std::move(rotated), finished, finished.back().modified, log.modified, &log);
    ASSERT_EQ(since.size(), 1u);
    EXPECT_EQ(since[0].name, "missed");
  }
}

// The file the state read last was removed (gzip, once it compressed it, or a rotation that keeps
// no generation), and the mailer's next log, with the same banner, got its inode: file systems
// hand a freed inode out again at once, though not on demand, so the new log's identity is the
// state's here and its birth another. It is another file: the compressed copy is read on from
// where the reading stood and the new log from its start; with no copy, the generation is nowhere,
// rather than the new log read from the old one's position.
TEST_F(RotationEdgeTest, ANewLogOnTheInodeOfTheOneReadIsAnotherFile) {
  const auto open_file = [](const fs::path& path) {
    return describe(UniqueFd(::open(path.c_str(), O_RDONLY)), path.filename().string());
  };
  const std::string banner = "[1] Vorpa 0.9.3 started, loglevel 5\n";
  append(log_, banner + "[1] the new log\n");
  const LogFile log = open_file(log_);
  if (log.born == std::chrono::system_clock::time_point{})
    GTEST_SKIP() << "the file system here keeps no birth time";
  Generation read = *generation_of(log, Generation::Stage::reading, banner.size());
  read.mark.head_bytes = banner.size();
  read.mark.head = hash_bytes(banner);
  read.born = log.born - 1s;  // the file that had the inode before

  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "removed");
    std::vector<LogFile> rotated;
    if (compressed) {
      append(dir_ / "vorpa.log.1", banner);
      ASSERT_EQ(std::system(("gzip " + (dir_ / "vorpa.log.1").string()).c_str()), 0);
      rotated.push_back(open_file(dir_ / "vorpa.log.1.gz"));
      read.modified = rotated.back().modified;
    }
    const ReadingPlan plan = plan_reading(open_file(log_), std::move(rotated), {read}, {});
    if (compressed) {
      EXPECT_FALSE(plan.missing);
      ASSERT_EQ(plan.before.size(), 1u);
      EXPECT_EQ(plan.before[0].file.name, "vorpa.log.1.gz");
      EXPECT_EQ(plan.before[0].from, banner.size());
      EXPECT_EQ(plan.log_from, 0u);
      EXPECT_EQ(plan.maybe_again, 0u);
    } else {
      EXPECT_TRUE(plan.missing);
    }
  }
}

// Where the reopen's hook copies and truncates the new log: set before the follower is forked.
std::string g_new_log;
std::string g_copy;
std::string g_written_anew;

// A follower finds its log renamed and reopens the name; right after it looked at the new log,
// before any record of it is made, that one is copied and truncated (emptied, or written anew
// with its first line again or with another), all within one tick of the file clock. The copy
// was written after the old log and no later than the new one: it is read between them, and the
// new log then from its start.
TEST_F(RotationEdgeTest, ANewLogCopiedAndTruncatedRightAfterItsReopenIsReadFromItsCopy) {
  const std::string first = "[1] started client #1, id=5\n[5] a, in the old log\n";
  const std::string again = "[5] b, the new log's first line\n";
  const std::string seen = again + "[5] c, seen when the new log was reopened\n";
  for (const std::string& anew : {std::string(), again, std::string("[5] d, another line\n")}) {
    SCOPED_TRACE("written anew: " + anew);
    fresh_folders();
    fs::remove(old_);
    fs::remove(dir_ / "vorpa.log.2");
    const Files want = plain_run(first + seen + anew);
    test::write_file(log_, first);
    g_new_log = log_.string();
    g_copy = (dir_ / "vorpa.log.2").string();
    g_written_anew = anew;
    Follower follower{follow_in_child([] {
      GrowingLog::after_reopen_look = [] {
        static bool done = false;
        if (std::exchange(done, true)) return;
        fs::copy_file(g_new_log, g_copy);
        test::write_file(g_new_log, g_written_anew);
        written_as(g_copy, g_new_log);
      };
    })};
    const fs::path task = out_ / "vorpac1.log";
    ASSERT_TRUE(comes_to_hold(task, "a, in the old log")) << console();
    fs::rename(log_, old_);
    test::write_file(log_, seen);
    EXPECT_TRUE(
        test::eventually([&] { return test::read_file(task) == want.at("vorpac1.log"); }, 5s))
        << console();
    (void)follower.stop();
    EXPECT_EQ(difference(split_logs(out_), want), "") << console();
    EXPECT_EQ(console().find("missed"), std::string::npos) << console();
  }
}

// Where the reopen's hook writes the renamed log's last line: set before the follower is forked.
std::string g_renamed;

// A follower's log renamed, written on after the rename, and a new log begun with the same first
// bytes in the same tick of the file clock as the old one's last line; the follower sees the new
// log while it holds just those bytes. The old log, read to its end, is not taken for a copy of
// the new one (as a copy-and-truncate would have left it) and read again.
TEST_F(RotationEdgeTest, AnOldLogReadToItsEndIsNoCopyOfANewLogThatBeginsAlike) {
  const std::string first = "[1] started client #1, id=5\n[5] a, in the old log\n";
  const std::string last = "[5] b, the old log's last line, written after its rename\n";
  const std::string begun = "[1";  // the first bytes of both logs
  const std::string rest = "] started client #2, id=6\n[5] c, in the new log\n";
  const Files want = plain_run(first + last + begun + rest);
  test::write_file(log_, first);
  g_renamed = old_.string();
  g_new_log = log_.string();
  g_written_anew = last;
  Follower follower{follow_in_child([] {
    GrowingLog::after_reopen_look = [] {
      static bool done = false;
      if (std::exchange(done, true)) return;
      append(g_renamed, g_written_anew);
      written_as(g_renamed, g_new_log);
    };
  })};
  const fs::path task = out_ / "vorpac1.log";
  ASSERT_TRUE(comes_to_hold(task, "a, in the old log")) << console();
  fs::rename(log_, old_);
  test::write_file(log_, begun);
  ASSERT_TRUE(comes_to_hold(task, "b, the old log")) << console();
  append(log_, rest);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(task) == want.at("vorpac1.log"); }, 5s))
      << console();
  (void)follower.stop();
  EXPECT_EQ(difference(split_logs(out_), want), "") << console();
  EXPECT_EQ(console().find("missed"), std::string::npos) << console();
}

// A second writer that has not reopened adds a line to the renamed log after the follower read
// it to its end and went on to the new one, in a later tick of the file clock (set where it
// cannot be left to chance). The old log is never read again as a copy of the new one, which
// may begin as it does: its first line would be twice; the line it was not read for is said as
// one that may have been missed, with status 1.
bool g_reopened = false;
std::string g_late;
TEST_F(RotationEdgeTest, ALineAddedToTheOldLogAfterItWasReadIsSaidAndNothingIsReadTwice) {
  const std::string first = "[1] started client #1, id=5\n[5] a, in the old log\n";
  const std::string late = "[5] b, added to the old log after the follower went on\n";
  const std::string rest = "] started client #2, id=6\n[5] c, in the new log\n";
  for (const std::string begun : {"[1", "[2"}) {
    SCOPED_TRACE("the new log begins with " + begun);
    fresh_folders();
    fs::remove(old_);
    test::write_file(log_, first);
    g_renamed = old_.string();
    g_new_log = log_.string();
    g_late = late;
    g_reopened = false;
    Follower follower{follow_in_child([] {
      GrowingLog::after_reopen_look = [] { g_reopened = true; };
      GrowingLog::around_listing = [](bool opened) {
        static bool done = false;
        if (opened || !g_reopened || std::exchange(done, true)) return;
        append(g_renamed, g_late);
        written_as(g_renamed, g_new_log, 1);
      };
    })};
    const fs::path task = out_ / "vorpac1.log";
    ASSERT_TRUE(comes_to_hold(task, "a, in the old log")) << console();
    fs::rename(log_, old_);
    test::write_file(log_, begun);
    ASSERT_TRUE(test::eventually(
        [&] { return console().find("the new one is read from its start") != std::string::npos; },
        10s))
        << console();
    append(log_, rest);
    ASSERT_TRUE(comes_to_hold(task, "c, in the new log")) << console();
    const int status = follower.stop();
    const std::string got = test::read_file(task);
    EXPECT_EQ(got.find("a, in the old log"), got.rfind("a, in the old log")) << got;
    if (got.find("b, added to the old log") == std::string::npos) {
      EXPECT_NE(console().find("may have been missed"), std::string::npos) << console();
      EXPECT_EQ(status, 1) << console();
    }
  }
}

// Where the listing's hook copies the log a second time: set before the follower is forked.
std::string g_log;
std::string g_first_copy;
std::string g_making;
std::string g_trigger;
std::string g_third;
std::size_t g_copied_at_listing = 0;

// A follower that found its log copied and truncated lists the rotated files while a second copy
// is being made under a temporary name; right after, that copy is finished, renamed and the log
// truncated again. The second copy is read whole as a later copy: the log's bytes the follower
// saw before it listed are all read, once, and none is said to be missed. Made whole at the
// listing, or still being made then.
TEST_F(RotationEdgeTest, ASecondCopyListedWhileBeingMadeIsReadOnceAndNothingIsMissed) {
  const std::string first = "[1] started client #1, id=5\n[5] a, in the first generation\n";
  const std::string second =
      "[5] b, the second generation, longer than the first one was\n[5] c, still the second\n";
  const std::string third = "[5] d, the third generation\n";
  for (const std::size_t copied : {second.size(), std::size_t{20}}) {
    SCOPED_TRACE("copied at the listing: " + std::to_string(copied));
    fresh_folders();
    fs::remove(old_);
    fs::remove(dir_ / "vorpa.log.2");
    const Files want = plain_run(first + second + third);
    test::write_file(log_, first);
    g_log = log_.string();
    g_first_copy = old_.string();
    g_making = (dir_ / "vorpa.log.1.tmp").string();
    g_trigger = (dir_ / "rotate-again").string();
    g_third = third;
    g_copied_at_listing = copied;
    Follower follower{follow_in_child([] {
      GrowingLog::around_listing = [](bool opened) {
        static bool armed = false;
        if (!opened) {
          if (!fs::exists(g_trigger)) return;
          fs::remove(g_trigger);
          fs::rename(g_first_copy, fs::path(g_first_copy).replace_extension(".2"));
          const std::string bytes = test::read_file(g_log);
          test::write_file(g_making, bytes.substr(0, g_copied_at_listing));
          armed = true;
          return;
        }
        if (!std::exchange(armed, false)) return;
        const std::string bytes = test::read_file(g_log);
        if (g_copied_at_listing < bytes.size()) {
          std::ofstream(g_making, std::ios::app) << bytes.substr(g_copied_at_listing);
        }
        fs::rename(g_making, g_first_copy);
        test::write_file(g_log, g_third);
      };
    })};
    const fs::path task = out_ / "vorpac1.log";
    ASSERT_TRUE(comes_to_hold(task, "a, in the first")) << console();
    // Copied, then truncated and written anew in one write: the follower sees the second
    // generation whole when it finds the truncation.
    fs::copy_file(log_, old_);
    test::write_file(dir_ / "rotate-again", "");
    const int fd = ::open(log_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    ::close(fd);
    EXPECT_TRUE(
        test::eventually([&] { return test::read_file(task) == want.at("vorpac1.log"); }, 5s))
        << test::read_file(task) << console();
    EXPECT_FALSE(fs::exists(dir_ / "rotate-again")) << "the listing's hook never ran";
    (void)follower.stop();
    EXPECT_EQ(difference(split_logs(out_), want), "") << console();
    EXPECT_EQ(console().find("missed"), std::string::npos) << console();
  }
}

}  // namespace
}  // namespace vorpalog
