// The tool as a process: arguments, console, exit status and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "io/write_all.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string kBanner =
    "\nVorpa 0.9.3 LOGFile Splitter v0.91, written by the vorpalog developers\n"
    "\nOnly tested with loglevel = 5!\n";
const std::string kUsage =
    "\nCall: VorpaLog <Vorpa.Log> <Max_Clients> <Max_Servers>\n"
    "\nDefaults: <Vorpa.Log>   = VORPA.LOG"
    "\n          <Max_Clients> = 10"
    "\n          <Max_Servers> = 10\n";
const std::string kStdin = "\nReading from stdin.\n";
const std::string kWorked = "\nWorking...Done.";

struct Outcome {
  int status;
  std::string console;
};

using Options = test::ToolOptions;

Options piped(std::string bytes) {
  Options options;
  options.piped = std::move(bytes);
  return options;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() { fs::create_directory(work_); }

  fs::path at(std::string_view name) const { return work_ / name; }

  // Runs the tool in the work directory.
  Outcome run(const std::vector<std::string>& args, const Options& options = {}) {
    const fs::path console = dir_ / "console";
    int stdin_writer = -1;
    const pid_t pid = test::start_tool(work_, console, args, options, &stdin_writer);
    EXPECT_GT(pid, 0);
    if (options.piped) {
      EXPECT_EQ(write_all(stdin_writer, options.piped->data(), options.piped->size()), 0);
      ::close(stdin_writer);
    }
    const int status = test::wait_tool(pid);
    EXPECT_TRUE(WIFEXITED(status));
    return {WEXITSTATUS(status), read_file(console)};
  }

  test::TempDir dir_;
  fs::path work_ = dir_ / "work";
};

TEST_F(CliTest, WithoutArgumentsShowsUsageAndReadsVorpaLog) {
  Outcome outcome = run({});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.console, kBanner + kUsage + "\nCan't open vorpa.log in current directory.");
  EXPECT_FALSE(fs::exists(at("vorpam.log")));

  write_file(at("vorpa.log"), "[1] hello\r\n");
  outcome = run({});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, kBanner + kUsage + kWorked);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] hello\r\n");
}

TEST_F(CliTest, NoneInAnyCaseReadsStandardInput) {
  for (const std::string name : {"NONE", "none", "None"}) {
    fs::remove(at("vorpam.log"));
    const Outcome outcome = run({name}, piped("[1] " + name + "\n"));
    EXPECT_EQ(outcome.status, 0) << name;
    EXPECT_EQ(outcome.console, kBanner + kStdin + kWorked) << name;
    EXPECT_EQ(read_file(at("vorpam.log")), "[1] " + name + "\r\n") << name;
  }
  write_file(at("NONE.LOG"), "[2] a file\n");
  const Outcome outcome = run({"NONE.LOG"}, piped("[3] not read\n"));
  EXPECT_EQ(outcome.console, kBanner + kWorked);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] None\r\n[2] a file\r\n");
}

TEST_F(CliTest, UnopenableInputOrMainLogEndsWith255) {
  fs::create_directory(at("adir"));
  for (const std::string name : {"", "missing/dir/x.log", "adir"}) {
    const Outcome outcome = run({name});
    EXPECT_EQ(outcome.status, 255) << name;
    EXPECT_EQ(outcome.console, kBanner + "\nCan't open " + name + " in current directory.");
    EXPECT_FALSE(fs::exists(at("vorpam.log")));
  }
  write_file(at("in.log"), "[1] a\n");
  fs::create_directory(at("vorpam.log"));
  const Outcome outcome = run({"in.log"});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.console, kBanner + "\nCan't open vorpam.log in current directory.");
}

TEST_F(CliTest, SplitsALogIntoTaskLogs) {
  write_file(at("in.log"),
             "[1] mailer up\r\n"
             "[1] started client #1, id=41\r\n"
             "[1] started server #0, id=50\n"
             "[41] dialing out\r\n"
             "no brackets here\r\n"
             "[50] answering\n"
             "[41] connected\r"  // a lone CR is an ordinary byte
             "\r\n"
             "[1] started client #11, id=99\r\n"
             "[1] last line");
  const Outcome outcome = run({"in.log"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console,
            kBanner + "\nWorking...\nTask 11 not supported, only tasks < 11!Done.");
  EXPECT_EQ(read_file(at("vorpam.log")),
            "[1] mailer up\r\n[1] started client #1, id=41\r\n[1] started server #0, id=50\r\n"
            "[1] started client #11, id=99\r\n[1] last line");
  EXPECT_EQ(read_file(at("vorpac1.log")),
            "\r\n[41] dialing out\r\nOutgoing call\r\n[41] dialing out\r\n[41] connected\r\r\n");
  EXPECT_EQ(read_file(at("vorpas0.log")),
            "\r\n[50] answering\r\nIncoming call\r\n[50] answering\r\n");
}

TEST_F(CliTest, AppendsToExistingFilesAndDropsTheirFinalSub) {
  const std::string log = "[1] started client #1, id=41\r\n[41] call\r\n";
  write_file(at("in.log"), log);
  write_file(at("vorpam.log"), "earlier\r\n\x1A");
  write_file(at("vorpac1.log"), "earlier task\x1A");
  ASSERT_EQ(run({"in.log"}).status, 0);
  ASSERT_EQ(run({"in.log"}).status, 0);
  const std::string task = "\r\n[41] call\r\nOutgoing call\r\n[41] call\r\n";
  EXPECT_EQ(read_file(at("vorpam.log")),
            "earlier\r\n[1] started client #1, id=41\r\n[1] started client #1, id=41\r\n");
  EXPECT_EQ(read_file(at("vorpac1.log")), "earlier task" + task + task);
}

TEST_F(CliTest, FinalSubOfANamedFileIsNotDelivered) {
  write_file(at("in.log"), "[1] a\r\n[1] b\x1A");
  ASSERT_EQ(run({"in.log"}).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] a\r\n[1] b");
  fs::remove(at("vorpam.log"));
  ASSERT_EQ(run({"NONE"}, piped("[1] a\r\n[1] b\x1A")).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] a\r\n[1] b\x1A");
}

TEST_F(CliTest, UnopenableTaskLogLosesNothing) {
  fs::create_directory(at("vorpac1.log"));
  const Outcome outcome =
      run({"NONE"}, piped("[1] started client #1, id=41\n[41] a\n[41] b\n[1] c\n[41] d\n"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, kBanner + kStdin + "\nWorking...\nCannot write to vorpac1.log!Done.");
  EXPECT_EQ(read_file(at("vorpam.log")),
            "[1] started client #1, id=41\r\n[41] a\r\n[41] b\r\n[1] c\r\n[41] d\r\n");
}

TEST_F(CliTest, LongLinesStayWhole) {
  // Longer than the read limit, and longer than the reader's buffer.
  const std::string mid = "[41] " + std::string(10000, 'm') + "[1] started client #2, id=42";
  const std::string huge = "[41] " + std::string(600000, 'h');
  write_file(at("in.log"),
             "[1] started client #1, id=41\n" + mid + "\r\n" + huge + "\n[42] x\n" + huge);
  ASSERT_EQ(run({"in.log"}).status, 0);
  EXPECT_EQ(read_file(at("vorpac1.log")),
            "\r\n" + mid.substr(0, 18) + "Outgoing call\r\n" + mid + "\r\n" + huge + "\r\n" + huge);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] started client #1, id=41\r\n[42] x\r\n");
}

TEST_F(CliTest, TaskMaximumsFollowTheIntegerRule) {
  const struct {
    std::vector<std::string> args;
    std::string console;  // what registering client 16 and server -1 prints
  } cases[] = {
      {{"NONE", "0x10"}, "\nTask -1 not supported, only tasks < 11!"},
      {{"NONE", "abc", "x"},
       "\nTask 16 not supported, only tasks < 11!\nTask -1 not supported, only tasks < 11!"},
      {{"NONE", "-1", "-7"},
       "\nTask 16 not supported, only tasks < 0!\nTask -1 not supported, only tasks < 0!"},
      {{"NONE", "2147483647", "2147483647", "ignored"},
       "\nTask -1 not supported, only tasks < 2147483648!"},
  };
  for (const auto& c : cases) {
    const Outcome outcome =
        run(c.args, piped("[1] started client #16, id=5\n[1] started server #-1, id=6\n"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.console, kBanner + kStdin + "\nWorking..." + c.console + "Done.")
        << c.args[1];
  }
}

TEST_F(CliTest, EmptyInputCreatesAnEmptyMainLog) {
  write_file(at("in.log"), "");
  const Outcome outcome = run({"in.log"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, kBanner + kWorked);
  EXPECT_TRUE(fs::exists(at("vorpam.log")));
  EXPECT_EQ(read_file(at("vorpam.log")), "");
}

// The input outgrows what the run holds in memory, so the run reads back what it wrote.
TEST_F(CliTest, ARunOverItsOwnOutputEnds) {
  std::string lines;
  for (int i = 0; lines.size() < 12 * 1024 * 1024; ++i) {
    lines += "[1] line " + std::to_string(i) + std::string(80, '.') + "\r\n";
  }
  write_file(at("vorpam.log"), lines + "\x1A");
  ASSERT_EQ(run({"vorpam.log"}).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), lines + lines);
  write_file(at("vorpam.log"), lines);
  ASSERT_EQ(run({"NONE"}, Options{std::nullopt, at("vorpam.log")}).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), lines + lines);
}

TEST_F(CliTest, ClosedStandardStreamsTakeNoOutputFile) {
  write_file(at("vorpam.log"), "[1] old\r\n");
  Options closed_stdin;
  closed_stdin.close_stdin = true;
  ASSERT_EQ(run({"NONE"}, closed_stdin).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] old\r\n");

  write_file(at("in.log"), "[1] started client #99, id=2\r\n");
  Options closed_stdout;
  closed_stdout.close_stdout = true;
  const Outcome outcome = run({"in.log"}, closed_stdout);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, "");
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] old\r\n[1] started client #99, id=2\r\n");
}

TEST_F(CliTest, ManyTasksUnderALowDescriptorLimit) {
  std::string log;
  std::vector<std::string> expected(200);
  for (int task = 0; task < 200; ++task) {
    log += "[1] started client #" + std::to_string(task) + ", id=" + std::to_string(1000 + task) +
           "\r\n";
  }
  for (int i = 0; i < 20000; ++i) {
    const int task = (i * 37) % 200;
    const std::string line =
        "[" + std::to_string(1000 + task) + "] line number " + std::to_string(i);
    if (expected[task].empty()) expected[task] = "\r\n" + line.substr(0, 18) + "Outgoing call\r\n";
    expected[task] += line + "\r\n";
    log += line + "\r\n";
  }
  write_file(at("in.log"), log);
  const Outcome outcome = run({"in.log", "199"}, Options{std::nullopt, "", 16});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, kBanner + kWorked);
  for (int task = 0; task < 200; ++task) {
    EXPECT_EQ(read_file(at("vorpac" + std::to_string(task) + ".log")), expected[task]) << task;
  }
}

}  // namespace
}  // namespace vorpalog
