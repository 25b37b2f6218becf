// The generations of a rotated log, read by runs with --resume between rotations of every kind
// logrotate makes: the split logs are those of one plain run over the generations concatenated,
// oldest first, and the runs end with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "io/input/generations.h"
#include "io/input/input.h"
#include "io/input/log_file.h"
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

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The mailer writes this first in every log it starts.
constexpr std::string_view kBanner = "[1] Vorpa 0.9.3 started, loglevel 5\n";

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Generations told apart by when they were written: not within one tick of the file clock.
  std::this_thread::sleep_for(20ms);
}

// Lines of two clients registered in the generation `name`, with lines across generations.
std::string lines(const std::string& name, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i % 7 == 0)
      text +=
          "[1] started client #" + std::to_string(i % 3) + ", id=10" + std::to_string(i % 3) + "\n";
    text += "[10" + std::to_string(i % 3) + "] " + name + " line " + std::to_string(i) + "\r\n";
    if (i % 5 == 0) text += "[9] " + name + " unclaimed " + std::to_string(i) + "\n";
  }
  return text;
}

class GenerationsTest : public test::ResumeFolders {};

struct Scheme {
  std::string name;
  std::string directives;  // logrotate's, in the log's block
  bool olddir = false;     // the generations go to another folder
};

// Each row: the first generation begins, a run reads it, it gets more lines, rotation (once or
// twice, a generation written between), the new log gets lines, a run reads on. With the same
// first bytes in every generation, the new log begins as the old one did where the run stopped.
TEST_F(GenerationsTest, EveryRotationSchemeOnceAndTwiceBetweenRuns) {
  const std::vector<Scheme> schemes = {
      {"rename", ""},
      {"dateext", "dateext\n  dateformat -%Y%m%d-%s\n"},
      {"compress", "compress\n"},
      {"compress, delaycompress", "compress\n  delaycompress\n"},
      {"copytruncate", "copytruncate\n"},
      {"copytruncate, compress", "copytruncate\n  compress\n"},
      {"olddir", "olddir old\n", true},
  };
  for (const Scheme& scheme : schemes) {
    for (const int rotations : {1, 2}) {
      for (const bool same_start : {false, true}) {
        SCOPED_TRACE(scheme.name + ", " + std::to_string(rotations) + " rotations" +
                     (same_start ? ", same first bytes" : ""));
        test::TempDir dir;
        const fs::path log = dir / "vorpa.log";
        const fs::path out = dir / "out";
        const fs::path plain = dir / "plain";
        fs::create_directory(out);
        fs::create_directory(plain);
        if (scheme.olddir) fs::create_directory(dir / "old");
        test::write_file(dir / "rotate.conf",
                         log.string() + " {\n  rotate 5\n  " + scheme.directives + "}\n");
        const auto rotate = [&] {
          if (scheme.name == "dateext") std::this_thread::sleep_for(1100ms);  // a name of its own
          const std::string command = "logrotate -f -s " + (dir / "rotate.state").string() + " " +
                                      (dir / "rotate.conf").string() + " 2>" +
                                      (dir / "rotate.err").string();
          ASSERT_EQ(std::system(command.c_str()), 0) << test::read_file(dir / "rotate.err");
          std::this_thread::sleep_for(20ms);
        };
        std::vector<std::string> args{"--resume"};
        if (scheme.olddir) args.push_back("--rotated-in=" + (dir / "old").string());
        args.push_back(log.string());
        const auto resume = [&] {
          return test::shell_status(
              test::wait_tool(test::start_tool(out, dir / "console", args, {})));
        };
        const std::string start = same_start ? std::string(kBanner) : "[1] first\n";
        std::vector<std::string> generations{start + lines("g1", 30)};
        append(log, same_start ? start : generations[0]);
        ASSERT_EQ(resume(), 0) << test::read_file(dir / "console");
        if (same_start) append(log, generations[0].substr(start.size()));
        for (int i = 2; i <= rotations + 1; ++i) {
          rotate();
          generations.push_back(std::string(same_start ? kBanner : "") +
                                lines("g" + std::to_string(i), 20 + i));
          append(log, generations.back());
        }
        ASSERT_EQ(resume(), 0) << test::read_file(dir / "console");
        std::string whole;
        for (const std::string& generation : generations)
          whole += generation;
        test::write_file(dir / "whole.log", whole);
        ASSERT_EQ(test::shell_status(test::wait_tool(test::start_tool(
                      plain, dir / "plain-console", {(dir / "whole.log").string()}, {}))),
                  0);
        EXPECT_EQ(split_logs(out), split_logs(plain)) << test::read_file(dir / "console");
      }
    }
  }
}

// A run reads the first generation, renamed, and the new log's first bytes, part of a line; then
// the log is rotated again. The middle generation is read too, the line whole across the three.
TEST_F(GenerationsTest, AGenerationBegunByOneRunIsReadOnAfterAnotherRotation) {
  const std::string a = "[1] started client #1, id=5\n[5] a\n[5] par";
  const std::string b = "tial, in the second generation, ";
  const std::string c = "ended in the third\n[5] c\n";
  const Files want = plain_run(a + b + c);
  append(log_, a);
  ASSERT_EQ(resume(), 0) << console();
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(log_, b);
  ASSERT_EQ(resume(), 0) << console();
  fs::rename(dir_ / "vorpa.log.1", dir_ / "vorpa.log.2");
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(log_, c);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(split_logs(out_), want) << console();
}

// A generation rotated before the first run is not that run's to read, nor the next one's, even
// when it was last written in the same tick of the file clock as the log the first run read (the
// mailer let it go and began the new log at once): the new log has been written since, and so
// has every generation after it.
TEST_F(GenerationsTest, AGenerationRotatedJustBeforeTheFirstRunIsNotReadLater) {
  const std::string b1 = "[1] started client #1, id=5\n[5] b1\n";
  const std::string b2 = "[5] b2, after the first run\n";
  const std::string c = "[5] c, in the next log\n";
  const Files want = plain_run(b1 + b2 + c);
  append(dir_ / "vorpa.log.1", "[1] started client #2, id=6\n[6] a, before any run\n");
  append(log_, b1);
  fs::last_write_time(dir_ / "vorpa.log.1", fs::last_write_time(log_));
  ASSERT_EQ(resume(), 0) << console();
  append(log_, b2);
  fs::rename(dir_ / "vorpa.log.1", dir_ / "vorpa.log.2");
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(log_, c);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(split_logs(out_), want) << console();
  EXPECT_EQ(console().find("vorpa.log.2"), std::string::npos) << console();
}

// A compressed generation is known by its first bytes alone; a finished one that was shorter than
// those (a piece of a long line) is all of them. The next generation, going on with the same long
// line, begins with every byte of it and more: it is another generation, not that one again.
TEST_F(GenerationsTest, AShortCompressedGenerationIsNotTakenForTheNextThatBeginsAlike) {
  const std::string a = "[1] started client #1, id=5\n[5] long ";
  const std::string b(100, 'f');
  const std::string c = std::string(3000, 'f') + "\n[5] c\n";
  const std::string d = "[5] d\n";
  const Files want = plain_run(a + b + c + d);
  // As logrotate does: the new log made before the old one is compressed, so that the new one
  // cannot take the inode the old one frees.
  const auto rotate = [&](const std::string& next) {
    for (int k = 2; k >= 1; --k) {
      const fs::path gz = dir_ / ("vorpa.log." + std::to_string(k) + ".gz");
      if (fs::exists(gz)) fs::rename(gz, dir_ / ("vorpa.log." + std::to_string(k + 1) + ".gz"));
    }
    fs::rename(log_, dir_ / "vorpa.log.1");
    test::write_file(log_, "");
    ASSERT_EQ(std::system(("gzip -n " + (dir_ / "vorpa.log.1").string()).c_str()), 0);
    append(log_, next);
  };
  append(log_, a);
  ASSERT_EQ(resume(), 0) << console();
  rotate(b);
  ASSERT_EQ(resume(), 0) << console();
  rotate(c);
  ASSERT_EQ(resume(), 0) << console();
  rotate(d);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(split_logs(out_), want) << console();
}

// Rotations as logrotate's `compress` makes them, each generation compressed at once: the
// generations are told apart by their content and the time each was last written, which gzip
// keeps.
class CompressedGenerationsTest : public GenerationsTest {
 protected:
  void rotate() {
    test::write_file(dir_ / "rotate.conf", log_.string() + " {\n  rotate 9\n  compress\n}\n");
    const std::string command = "logrotate -f -s " + (dir_ / "rotate.state").string() + " " +
                                (dir_ / "rotate.conf").string() + " 2>" +
                                (dir_ / "rotate.err").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << test::read_file(dir_ / "rotate.err");
  }
};

// Pieces of one long line, each rotated: a run reads into the line, and leaves it in a generation
// begun after the one it read; a later generation is all of the line too, and fewer bytes. That
// one holds just the first bytes of the other, but was written after it: it is read, not taken
// for a copy of it.
TEST_F(CompressedGenerationsTest, AShorterLaterPieceOfALongLineIsNoCopyOfTheOneBefore) {
  const std::string a = "[1] started client #1, id=5\n[5] a\n[5] long ";
  const std::string b(9000, 'u');
  const std::string c(5000, 'u');
  const std::string d = "u\n[5] d\n";
  append(log_, a);
  ASSERT_EQ(resume(), 0) << console();
  rotate();
  append(log_, b);
  ASSERT_EQ(resume(), 0) << console();
  rotate();
  append(log_, c);
  rotate();
  append(log_, d);
  EXPECT_EQ(resume(), 0) << console();
  EXPECT_EQ(split_logs(out_), plain_run(a + b + c + d)) << console();
}

// A generation of the banner alone, read to its end; later another of the banner alone. Their
// bytes are the same, not the time each was last written: the later one is read, its banner
// too.
TEST_F(CompressedGenerationsTest, ALaterGenerationOfTheBannerAloneIsNotTheFinishedOne) {
  const std::string banner(kBanner);
  const std::string g2 = lines("g2", 10);
  const std::string g4 = lines("g4", 10);
  append(log_, banner);
  ASSERT_EQ(resume(), 0) << console();
  rotate();
  append(log_, banner + g2);
  ASSERT_EQ(resume(), 0) << console();  // the first generation finished, the second read
  rotate();
  append(log_, banner);
  rotate();
  append(log_, banner + g4);
  EXPECT_EQ(resume(), 0) << console();
  EXPECT_EQ(split_logs(out_), plain_run(banner + banner + g2 + banner + banner + g4)) << console();
}

// The log read last was the banner alone, and so was the next one: rotated and compressed, the
// second holds just the bytes of the first, and was written after it. It may be a later
// generation or a copy that did not keep the time; the run cannot know, so it reads it, so that
// no line is lost, and says that its lines may be twice, with status 1.
TEST_F(CompressedGenerationsTest, ALaterFileThatHoldsJustTheBytesReadIsReadAndSaid) {
  const std::string banner(kBanner);
  const std::string g3 = lines("g3", 10);
  append(log_, banner);
  ASSERT_EQ(resume(), 0) << console();
  rotate();
  append(log_, banner);
  rotate();
  append(log_, g3);
  EXPECT_EQ(resume(), 1) << console();
  EXPECT_NE(console().find("vorpa.log.1.gz holds just the bytes of"), std::string::npos)
      << console();
  EXPECT_NE(console().find("may be twice"), std::string::npos) << console();
  EXPECT_EQ(split_logs(out_), plain_run(banner + banner + g3)) << console();
}

// A follower sees two renames while a line has not ended, and is stopped before it ends: the next
// run reads the line from the first generation through the third, the state having kept each
// generation with its own offset.
TEST_F(GenerationsTest, AFollowerStoppedAfterTwoRenamesInsideALineLosesNothing) {
  const std::string a = "[1] a\n[1] par";
  const std::string b = "tial, and more of it in the second log, ";
  const std::string c1 = "and in the third";
  const std::string c2 = " it ends\n[1] b\n";
  const Files want = plain_run(a + b + c1 + c2);
  append(log_, a);
  const pid_t follower =
      test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
  const auto rotations_seen = [&] {
    std::size_t seen = 0;
    for (std::size_t at = 0; (at = console().find("was rotated", at)) != std::string::npos; ++at)
      ++seen;
    return seen;
  };
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpam.log"); }, 5s));
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(log_, b);
  ASSERT_TRUE(test::eventually([&] { return rotations_seen() == 1; }, 5s)) << console();
  fs::rename(dir_ / "vorpa.log.1", dir_ / "vorpa.log.2");
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(log_, c1);
  ASSERT_TRUE(test::eventually([&] { return rotations_seen() == 2; }, 5s)) << console();
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM);
  append(log_, c2);
  ASSERT_EQ(resume(), 0) << console();
  EXPECT_EQ(split_logs(out_), want) << console();
}

// Rotated twice while the follower could not look (a stopped process): the generation between the
// two is read too, in its place.
TEST_F(GenerationsTest, AFollowerHeldUpAcrossTwoRotationsReadsTheGenerationBetween) {
  const std::string a = "[1] started client #1, id=5\n[5] a\n";
  const std::string b = "[5] b, in the generation the follower never saw named\n";
  const std::string c = "[5] c\n";
  const Files want = plain_run(a + b + c);
  append(log_, a);
  const pid_t follower =
      test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpac1.log"); }, 5s));
  std::this_thread::sleep_for(300ms);
  ::kill(follower, SIGSTOP);
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(log_, b);
  fs::rename(dir_ / "vorpa.log.1", dir_ / "vorpa.log.2");
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(log_, c);
  ::kill(follower, SIGCONT);
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(out_ / "vorpac1.log").find("[5] c") != std::string::npos; }, 5s))
      << console();
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM);
  EXPECT_EQ(split_logs(out_), want) << console();
}

// Copied and truncated by logrotate with delayed compression, twice, the second time while the
// follower could not look: the copy it read as NAME.1 is NAME.2.gz by then, another file that
// keeps the copy's time, which is the time the log was truncated at, as the follower saw the
// empty log. It is no copy of the log that was not read: its lines are not read twice.
TEST_F(GenerationsTest, AFollowerDoesNotTakeTheCompressedCopyItReadForANewOne) {
  const std::string a = "[1] a, in the first copy\n";
  const std::string b = "[1] b, in the second\n";
  const std::string c = "[1] c, in the log\n";
  const Files want = plain_run(a + b + c);
  test::write_file(dir_ / "rotate.conf", log_.string() +
                                             " {\n  rotate 5\n  copytruncate\n  compress\n"
                                             "  delaycompress\n}\n");
  const auto rotate = [&] {
    const std::string command = "logrotate -f -s " + (dir_ / "rotate.state").string() + " " +
                                (dir_ / "rotate.conf").string() + " 2>" +
                                (dir_ / "rotate.err").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << test::read_file(dir_ / "rotate.err");
  };
  append(log_, a);
  const pid_t follower =
      test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out_ / "vorpam.log"); }, 5s));
  rotate();
  ASSERT_TRUE(
      test::eventually([&] { return console().find("was rotated") != std::string::npos; }, 5s))
      << console();
  std::this_thread::sleep_for(300ms);  // the empty log taken up
  ::kill(follower, SIGSTOP);
  append(log_, b);
  rotate();
  ASSERT_TRUE(fs::exists(dir_ / "vorpa.log.2.gz"));
  append(log_, c);
  ::kill(follower, SIGCONT);
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(out_ / "vorpam.log").find("[1] c") != std::string::npos; }, 5s))
      << console();
  std::this_thread::sleep_for(300ms);
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_tool(follower)), 128 + SIGTERM) << console();
  EXPECT_EQ(split_logs(out_), want) << console();
}

// A run that starts while rotation is still writing a copy: a copy of the log not yet as long as
// what was read, or a compressed file beside the generation it is made of. Neither is a generation
// of its own: no line is read twice.
TEST_F(GenerationsTest, ACopyStillBeingMadeIsNoGeneration) {
  for (const bool compressing : {false, true}) {
    SCOPED_TRACE(compressing ? "compressing" : "copying");
    for (const fs::path& folder : {out_, plain_}) {
      fs::remove_all(folder);
      fs::create_directory(folder);
    }
    for (const char* name : {"vorpa.log", "vorpa.log.1", "vorpa.log.2", "vorpa.log.1.gz"})
      fs::remove(dir_ / name);
    const std::string read = lines("g1", 2000);
    const std::string rest = lines("rest", 20);
    const std::string next = lines("g2", 100);
    append(log_, read);
    ASSERT_EQ(resume(), 0) << console();
    append(log_, rest);
    if (compressing) {
      // The new log is there; the generation before it is being compressed, half of it done.
      fs::rename(log_, dir_ / "vorpa.log.1");
      const std::string command =
          "gzip -c " + (dir_ / "vorpa.log.1").string() + " > " + (dir_ / "whole.gz").string();
      ASSERT_EQ(std::system(command.c_str()), 0);
      const std::string gzipped = test::read_file(dir_ / "whole.gz");
      test::write_file(dir_ / "vorpa.log.1.gz", gzipped.substr(0, gzipped.size() / 2));
      append(log_, next);
    } else {
      // The log is being copied by a rotation that truncates it next: the state knows the
      // generation before it, renamed, and the log itself is new.
      fs::rename(log_, dir_ / "vorpa.log.2");
      append(log_, next);
      test::write_file(dir_ / "vorpa.log.1", next.substr(0, next.size() / 2));
    }
    ASSERT_EQ(resume(), 0) << console();
    const Files want = plain_run(read + rest + next);
    EXPECT_EQ(split_logs(out_), want) << console();
  }
}

// A run read the whole log, the mailer's banner alone; then the log was copied and truncated, and
// began anew with the same banner. Nothing that was read tells that log from the old one gone
// on: the banner is read again, so that no line is lost, and the run says that lines may be
// twice, with status 1. A log that went on past the copy (nothing truncated) is read on as
// before, with status 0.
TEST_F(GenerationsTest, ACopyThatHoldsJustWhatWasReadLeavesNoLineUnread) {
  append(log_, kBanner);
  ASSERT_EQ(resume(), 0) << console();
  test::write_file(dir_ / "vorpa.log.1", std::string(kBanner));
  fs::resize_file(log_, 0);
  const std::string next = std::string(kBanner) + lines("g2", 20);
  append(log_, next);
  EXPECT_EQ(resume(), 1) << console();
  EXPECT_NE(console().find("may be twice"), std::string::npos) << console();
  EXPECT_EQ(split_logs(out_), plain_run(std::string(kBanner) + next)) << console();

  // Read on from there, the log is what it is: nothing more is in doubt.
  append(log_, lines("g2 more", 5));
  EXPECT_EQ(resume(), 0) << console();
  fs::remove_all(plain_);
  fs::create_directory(plain_);
  EXPECT_EQ(split_logs(out_), plain_run(std::string(kBanner) + next + lines("g2 more", 5)));
}

// A long line of one byte repeated, copied and truncated inside it twice, or three times. With a
// run saved between, the line begun in the log, the log holds the copy's bytes at their places
// whether it went on or was truncated and began with the rest of the line: nothing recorded
// tells. Without one, the copy holds just the log's first bytes, as a copy still being made
// would, but was last written before the log. Either way the copy is read, then any generation
// after it and the log from its start, and the run says that lines may be twice, with status 1,
// rather than lose the copy.
TEST_F(GenerationsTest, ALogCopiedInsideALineLosesNoPieceOfTheLine) {
  struct Case {
    std::size_t copied;
    bool run_between;
    bool copied_again;  // once more inside the line, before the log's last bytes
  };
  for (const Case& c : {Case{2, true, false}, Case{64, true, false}, Case{5000, true, false},
                        Case{64, true, true}, Case{1, false, false}, Case{12, false, false}}) {
    SCOPED_TRACE(std::to_string(c.copied) + " bytes copied" +
                 (c.run_between ? ", a run between" : "") + (c.copied_again ? ", again" : ""));
    fresh_folders();
    for (const char* name : {"vorpa.log.1", "vorpa.log.2", "vorpa.log.3"})
      fs::remove(dir_ / name);
    fs::remove(log_);
    const auto copy_and_truncate = [&](const std::string& bytes) {
      for (int i = 2; i >= 1; --i) {
        const fs::path from = dir_ / ("vorpa.log." + std::to_string(i));
        if (fs::exists(from)) fs::rename(from, dir_ / ("vorpa.log." + std::to_string(i + 1)));
      }
      test::write_file(dir_ / "vorpa.log.1", bytes);
      fs::resize_file(log_, 0);
    };
    const std::string first = lines("g1", 12) + "[101] long ";
    const std::string seen(c.copied - 1, 'y');  // the line's piece in the log before the copy
    const std::string again = c.copied_again ? std::string(200, 'y') : "";
    const std::string rest = std::string(c.copied + 300, 'y') + "\r\n" + lines("g3", 8);
    append(log_, first);
    ASSERT_EQ(resume(), 0) << console();
    copy_and_truncate(first);
    append(log_, seen);
    if (c.run_between) {
      ASSERT_EQ(resume(), 0) << console();
    }
    append(log_, "y");  // one more byte of the line, then the copy inside it
    copy_and_truncate(seen + "y");
    if (c.copied_again) {
      append(log_, again);
      copy_and_truncate(again);
    }
    append(log_, rest);
    EXPECT_EQ(resume(), 1) << console();
    EXPECT_NE(console().find("may be twice"), std::string::npos) << console();
    EXPECT_EQ(split_logs(out_), plain_run(first + seen + "y" + again + rest)) << console();
  }
}

// An empty log copied and truncated (a rotation that rotates empty logs too) leaves an empty copy,
// which the log begins like as it begins like any: nothing in it can be lost, nothing is said.
TEST_F(GenerationsTest, AnEmptyCopyIsNoDoubt) {
  append(log_, lines("g1", 10));
  ASSERT_EQ(resume(), 0) << console();
  test::write_file(dir_ / "vorpa.log.1", lines("g1", 10));
  fs::resize_file(log_, 0);
  fs::rename(dir_ / "vorpa.log.1", dir_ / "vorpa.log.2");
  test::write_file(dir_ / "vorpa.log.1", "");
  append(log_, lines("g2", 10));
  EXPECT_EQ(resume(), 0) << console();
  EXPECT_EQ(console().find("may be twice"), std::string::npos) << console();
  EXPECT_EQ(split_logs(out_), plain_run(lines("g1", 10) + lines("g2", 10))) << console();
}

// Generations that begin alike past the first bytes compared (a line that goes on across
// rotations, written again at each start), each compressed as it is rotated: the one still to be
// read is found, not taken for the one finished before it.
TEST_F(GenerationsTest, CompressedGenerationsThatBeginAlikeAreToldApartByTheirEnds) {
  const std::string start = "[5] " + std::string(6000, 'y') + "\n";
  const std::string short_one = "[5] " + std::string(2000, 'y') + "\n";
  const struct {
    const char* what;
    std::string g1;
    std::string g2;
  } rows[] = {
      {"past the first bytes compared", start + lines("g1", 10), start + lines("g2", 10)},
      // The first generation is all the next one begins with.
      {"the whole of the one before", short_one, short_one + lines("g2", 10)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const fs::path& folder : {out_, plain_, dir_.path()}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) fs::remove(entry.path());
      }
    }
    const auto rotate = [&] {
      if (fs::exists(dir_ / "vorpa.log.1.gz"))
        fs::rename(dir_ / "vorpa.log.1.gz", dir_ / "vorpa.log.2.gz");
      fs::rename(log_, dir_ / "vorpa.log.1");
      // As logrotate does: the new log made before the old one is compressed.
      test::write_file(log_, "");
      ASSERT_EQ(std::system(("gzip " + (dir_ / "vorpa.log.1").string()).c_str()), 0);
    };
    const std::string g2_rest = lines("g2 rest", 10);
    const std::string g3 = lines("g3", 10);
    append(log_, row.g1);
    ASSERT_EQ(resume(), 0) << console();
    rotate();
    append(log_, row.g2);
    ASSERT_EQ(resume(), 0) << console();
    append(log_, g2_rest);
    rotate();
    append(log_, g3);
    EXPECT_EQ(resume(), 0) << console();
    EXPECT_EQ(split_logs(out_), plain_run(row.g1 + row.g2 + g2_rest + g3)) << console();
  }
}

// The log copied and truncated, begun again with the same banner, then renamed by a later
// rotation before a run came: the renamed file still holds what was read by its inode, but the
// copy shows it was truncated. The copy is read on from where the reading stood, then the renamed
// file whole, then the new log.
// A follower that finds its log truncated knows the copy by the mark of a quiet moment, which may
// hold no more than the banner, and by the bytes it read last. Of the files that begin alike, the
// copy is neither an older generation (changed lately, as every rotation renames it, but last
// written before the log), nor one written since that holds other bytes where the reading read,
// nor the copy of the generation before, which the follower read, written in the tick of the
// file clock that the log's first write after it fell in.
TEST_F(GenerationsTest, TheCopyOfATruncatedLogHoldsWhatWasReadAndIsWrittenSinceTheLog) {
  using Clock = std::chrono::system_clock;
  const auto set_written = [](const fs::path& path, Clock::time_point when) {
    const auto since = when.time_since_epoch();
    const timespec at{static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(since).count()),
                      0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  const auto open_file = [](const fs::path& path) {
    return describe(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path.string());
  };
  const std::string banner(kBanner);
  const struct {
    const char* name;
    std::string read_after_mark;  // what the follower read after the banner
    std::string other;            // a file beside the copy that begins as the log did
    std::chrono::seconds written_before_copy;
    bool read_before;  // the follower read it, a generation before
  } cases[] = {
      {"an older generation", "", banner + "[101] old line\n", 200s, false},
      {"a file written since", "[101] new", banner + "[101] old line\n", 50s, false},
      {"the copy read before", "", banner + "[101] old line\n", 100s, true},
  };
  const Clock::time_point now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "copies";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path log = folder / "vorpa.log";
    test::write_file(log, banner);
    const LogFile file = open_file(log);
    const std::optional<LogMark> mark = mark_of(file, banner.size());
    ASSERT_TRUE(mark);
    test::write_file(log, banner + c.read_after_mark);
    CheckedReads reads(file.fd.get(), 0);
    char buffer[256];
    while (reads.read(buffer, sizeof buffer) > 0) {
    }
    ASSERT_FALSE(reads.refused());
    test::write_file(folder / "vorpa.log.1", banner + c.read_after_mark + " line\n");
    test::write_file(folder / "vorpa.log.2", c.other);
    set_written(log, now - 100s);
    set_written(folder / "vorpa.log.2", now - c.written_before_copy);
    std::vector<LogFile> rotated;
    rotated.push_back(open_file(folder / "vorpa.log.2"));
    rotated.push_back(open_file(folder / "vorpa.log.1"));
    std::vector<Generation> read_before;
    if (c.read_before) {
      const LogFile& other = rotated[0];
      read_before.push_back({Generation::Stage::finished, other.device, other.inode, other.born,
                             other.modified, LogMark{}});
    }
    const std::optional<std::size_t> copy =
        find_copy(rotated, file, *mark, now - 1000s, open_file(log).modified, &reads, read_before);
    ASSERT_TRUE(copy);
    EXPECT_EQ(rotated[*copy].name, (folder / "vorpa.log.1").string());
  }
}

TEST_F(GenerationsTest, ALogTruncatedAndThenRenamedIsReadOnInItsCopy) {
  const std::string banner(kBanner);
  append(log_, banner);
  ASSERT_EQ(resume(), 0) << console();
  const std::string g1 = lines("g1", 10);
  append(log_, g1);
  fs::copy_file(log_, dir_ / "vorpa.log.1");
  fs::resize_file(log_, 0);
  const std::string g2 = banner + lines("g2", 10);
  append(log_, g2);
  fs::rename(dir_ / "vorpa.log.1", dir_ / "vorpa.log.2");
  fs::rename(log_, dir_ / "vorpa.log.1");
  const std::string g3 = lines("g3", 10);
  append(log_, g3);
  EXPECT_EQ(resume(), 0) << console();
  EXPECT_EQ(split_logs(out_), plain_run(banner + g1 + g2 + g3)) << console();
}

// A compressed generation that cannot be inflated to its end: the run says which file, writes the
// lines before the damage, and ends with status 1.
TEST_F(GenerationsTest, ADamagedCompressedGenerationIsSaid) {
  const std::string read = lines("g1", 50);
  std::string rest;
  for (int i = 0; rest.size() < 200000; ++i)
    rest += "[9] rest " + std::to_string(i * 7919 % 100003) + "\n";
  append(log_, read);
  ASSERT_EQ(resume(), 0) << console();
  append(log_, rest);
  fs::rename(log_, dir_ / "vorpa.log.1");
  ASSERT_EQ(std::system(("gzip " + (dir_ / "vorpa.log.1").string()).c_str()), 0);
  std::string gzipped = test::read_file(dir_ / "vorpa.log.1.gz");
  gzipped.resize(gzipped.size() - 1000);  // its end lost
  test::write_file(dir_ / "vorpa.log.1.gz", gzipped);
  append(log_, "[9] new\n");
  EXPECT_EQ(resume(), 1) << console();
  EXPECT_NE(console().find("vorpa.log.1.gz"), std::string::npos) << console();
  const std::string main_log = test::read_file(out_ / "vorpam.log");
  EXPECT_NE(main_log.find("[9] rest 7919\r\n"), std::string::npos);
  EXPECT_EQ(main_log.find("[9] new"), std::string::npos);
}

// The state kept beside the log, under a name that begins as the log's: never read as one of its
// generations.
TEST_F(GenerationsTest, TheStateBesideTheLogIsNoGeneration) {
  const std::vector<std::string> state{"--state", (dir_ / "vorpa.log.state").string()};
  append(log_, "[1] a\n");
  ASSERT_EQ(resume(state), 0) << console();
  fs::rename(log_, dir_ / "vorpa.log.1");
  append(dir_ / "vorpa.log.1", "[1] b\n");
  append(log_, "[1] c\n");
  ASSERT_EQ(resume(state), 0) << console();
  EXPECT_EQ(console().find("vorpa.log.state"), std::string::npos) << console();
  EXPECT_EQ(test::read_file(out_ / "vorpam.log"), "[1] a\r\n[1] b\r\n[1] c\r\n");
}

// A state saved by the version before, which knew the log by its mark alone, is read on: from
// the log itself, or from the file rotation renamed it to. Where a run of that version was killed
// after it noted where it began to write a file, what it wrote there cannot be found by record:
// the lines are written, and the run says they may be twice, with status 1.
TEST_F(GenerationsTest, AStateOfTheVersionBeforeIsReadOn) {
  for (const auto& [rotated, killed] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::string(rotated ? "renamed since" : "the log itself") +
                 (killed ? ", a killed run's record" : ""));
    fs::remove_all(out_);
    fs::create_directory(out_);
    fs::remove(log_);
    const std::string read = "[1] started client #1, id=5\n[5] read before\n";
    const std::string rest = "[5] not yet read\n";
    append(log_, read + rest);
    const std::string bytes = read + rest;
    const std::string head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 4096));
    std::string state = "vorpalog state 1\ninput " + std::to_string(read.size()) + " " +
                        std::to_string(head.size()) + " " + hex(hash_bytes(head)) + " " +
                        hex(hash_bytes(read)) +
                        "\nmaximums 10 10\nline-id 1\ncurrent 1 -\ntask c 1 5 0\n";
    state += "sum " + hex(hash_bytes(state)) + "\n";
    if (killed) state += "from 0123456789abcdef 0 vorpac1.log\n";
    test::write_file(out_ / "vorpalog.state", state);
    std::string want = "[5] not yet read\r\n";
    if (rotated) {
      fs::rename(log_, dir_ / "vorpa.log.1");
      append(log_, "[5] in the new log\n");
      want += "[5] in the new log\r\n";
    }
    ASSERT_EQ(resume(), killed ? 1 : 0) << console();
    EXPECT_EQ(console().find("vorpac1.log could not all be found") != std::string::npos, killed)
        << console();
    EXPECT_EQ(test::read_file(out_ / "vorpac1.log"), want);
    EXPECT_TRUE(test::read_file(out_ / "vorpalog.state").starts_with("vorpalog state 3\n"));
  }
}

}  // namespace
}  // namespace vorpalog
