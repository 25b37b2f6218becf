// The tool as a process: arguments, console, exit status and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/messages.h"
#include "io/sys/write_all.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string kBanner(messages::kBanner);
const std::string kUsage(messages::kUsage);
const std::string kStdin(messages::kReadingStdin);
const std::string kWorked = std::string(messages::kWorking) + std::string(messages::kDone);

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

// Slow enough that the run outlasts the half second after which a terminal shows progress.
constexpr auto kPause = std::chrono::milliseconds(400);

// What a terminal shows for `bytes`: a backspace moves the cursor left, other bytes overwrite
// what is under it; blanks at the ends of lines do not show.
std::string screen(std::string_view bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : bytes) {
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\b') {
      column -= column > 0 ? 1 : 0;
    } else {
      std::string& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  std::string shown;
  for (std::string& line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
    shown += line + (&line == &lines.back() ? "" : "\n");
  }
  return shown;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    fs::create_directory(work_);
    // A tool that ends before taking all its input must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
  }

  fs::path at(std::string_view name) const { return work_ / name; }

  // Runs the tool in the work directory.
  Outcome run(const std::vector<std::string>& args, const Options& options = {}) {
    const fs::path console = dir_ / "console";
    int master = -1;
    int slave = -1;
    Options tool_options = options;
    if (options.terminal_columns != 0) {
      termios raw{};
      ::cfmakeraw(&raw);  // bytes reach the test as the tool wrote them
      winsize size{24, options.terminal_columns, 0, 0};
      EXPECT_EQ(::openpty(&master, &slave, nullptr, &raw, &size), 0);
      tool_options.stdout_fd = slave;
    }
    int stdin_writer = -1;
    const pid_t pid = test::start_tool(work_, console, args, tool_options, &stdin_writer);
    EXPECT_GT(pid, 0);
    std::string terminal;
    std::thread terminal_reader;
    if (slave >= 0) {
      ::close(slave);
      // Read as it comes, so that the tool never waits on a full terminal; the read fails
      // once the tool has ended.
      terminal_reader = std::thread([master, &terminal] {
        char block[4096];
        for (ssize_t got; (got = ::read(master, block, sizeof block)) > 0;)
          terminal.append(block, static_cast<std::size_t>(got));
      });
    }
    if (options.piped) {
      EXPECT_EQ(write_all(stdin_writer, options.piped->data(), options.piped->size()), 0);
      for (const std::string& bytes : options.later) {
        std::this_thread::sleep_for(kPause);
        EXPECT_EQ(write_all(stdin_writer, bytes.data(), bytes.size()), 0);
      }
      ::close(stdin_writer);
    }
    const int status = test::wait_tool(pid);
    EXPECT_TRUE(WIFEXITED(status));
    if (slave >= 0) {
      terminal_reader.join();
      ::close(master);
      return {WEXITSTATUS(status), terminal};
    }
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

TEST_F(CliTest, HelpAndVersionReadNothing) {
  write_file(at("vorpa.log"), "[1] not read\n");
  Options from_file;
  from_file.stdin_file = at("vorpa.log");
  for (const std::string arg : {"--help", "-h", "--version"}) {
    const Outcome outcome = run({arg}, from_file);
    EXPECT_EQ(outcome.status, 0) << arg;
    EXPECT_FALSE(fs::exists(at("vorpam.log"))) << arg;
    const std::string& text = outcome.console;
    if (arg == "--version") {
      EXPECT_EQ(text.substr(0, text.find('\n') + 1), "vorpalog 0.91\n");
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
      continue;
    }
    EXPECT_EQ(text.substr(0, text.find('\n')), kBanner.substr(1, kBanner.find('\n', 1) - 1));
    for (const std::string part :
         {"Usage: vorpalog [-C DIR] [--resume [--state FILE]] [--follow]\n",
          "[--rotated-in DIR] [-q] [--summary] [--]\n",
          "\n  --rotated-in DIR, --rotated-in=DIR",
          "\n  -q, --quiet ",
          "\n  --summary ",
          "--state without a name or\n         without --resume",
          "<Max_Clients> = 10",
          "-C DIR, --directory=DIR",
          "\n  --resume ",
          "--state FILE",
          "\n  --follow ",
          "\n  --  ",
          " or - reads standard",
          "vorpac<N>.log",
          "vorpas<N>.log",
          "vorpam.log",
          "\n  2 ",
          "\n  255 ",
          "\n  128+N ",
          "SIGALRM",
          "man vorpalog"}) {
      EXPECT_NE(text.find(part), std::string::npos) << arg << ": " << part;
    }
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      EXPECT_LE(end - begin, 80u) << text.substr(begin, end - begin);
    }
    EXPECT_EQ(begin, text.size()) << "ends with a line break";
  }
}

// Only the sole argument asks for help; a file of that name is read when it is not alone, or
// given with its folder.
TEST_F(CliTest, AFileNamedLikeAnOptionIsStillRead) {
  write_file(at("--help"), "[1] from the file\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"./--help"}, std::vector<std::string>{"--help", "10"}}) {
    fs::remove(at("vorpam.log"));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << args[0];
    EXPECT_EQ(outcome.console, kBanner + kWorked) << args[0];
    EXPECT_EQ(read_file(at("vorpam.log")), "[1] from the file\r\n") << args[0];
  }
}

// -C puts the split logs into a folder, as if the tool were started there, while the input's
// name is taken from where the command started; the console says what a plain run says.
TEST_F(CliTest, DirectoryOptionPutsTheLogsThere) {
  write_file(at("in.log"), "[1] started client #1, id=41\n[41] a\n");
  fs::create_directory(at("first"));
  fs::create_directory(at("first") / "second");
  const std::vector<std::vector<std::string>> commands = {
      {"-C", "out", "in.log"},          {"--directory=out", "in.log"},
      {"--directory", "out", "in.log"}, {"-Cout", "in.log"},
      {"in.log", "-C", "out"},          {"-C", "first", "in.log", "-C", "second"}};
  for (const std::vector<std::string>& args : commands) {
    // Each -C from where the one before led, as make and tar take them.
    const fs::path out = args.back() == "second" ? at("first") / "second" : at("out");
    fs::create_directory(out);
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << args[0];
    EXPECT_EQ(outcome.console, kBanner + kWorked) << args[0];
    EXPECT_EQ(read_file(out / "vorpam.log"), "[1] started client #1, id=41\r\n") << args[0];
    EXPECT_EQ(read_file(out / "vorpac1.log"), "\r\n[41] a\r\nOutgoing call\r\n[41] a\r\n")
        << args[0];
    EXPECT_FALSE(fs::exists(at("vorpam.log"))) << args[0];
    fs::remove_all(out);
  }
}

// Every mistake on the command line ends the run before any file is made.
TEST_F(CliTest, BadOptionsAndFoldersCreateNothing) {
  write_file(at("in.log"), "[1] a\n");
  write_file(at("afile"), "");
  const std::string try_help = "Try 'vorpalog --help' for more information.\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string console;
  } cases[] = {
      {{"-v"}, 2, "vorpalog: unknown option -v\n" + try_help},
      {{"in.log", "--bogus"}, 2, "vorpalog: unknown option --bogus\n" + try_help},
      {{"--directory=out", "-x", "in.log"}, 2, "vorpalog: unknown option -x\n" + try_help},
      {{"in.log", "-C"}, 2, "vorpalog: option -C needs a directory\n" + try_help},
      {{"--directory"}, 2, "vorpalog: option --directory needs a directory\n" + try_help},
      {{"-C", "missing", "in.log"},
       255,
       kBanner + "\nCan't change to directory missing: No such file or directory."},
      {{"--directory=afile", "in.log"},
       255,
       kBanner + "\nCan't change to directory afile: Not a directory."},
      // The input is looked for first, where the command started.
      {{"-C", "missing", "absent.log"},
       255,
       kBanner + "\nCan't open absent.log in current directory."},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.args[0];
    EXPECT_EQ(outcome.console, c.console) << c.args[0];
    EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 2)
        << c.args[0] << ": only in.log and afile";
  }
}

// "-" reads standard input as NONE does; after "--", and when it names an existing file, an
// argument that looks like an option is a name; a negative number is a number.
TEST_F(CliTest, DashesThatAreNotOptions) {
  write_file(at("-x.log"), "[1] from -x.log\n");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string console;
    std::string main_log;
  } cases[] = {
      {{"-"}, 0, kBanner + kStdin + kWorked, "[1] piped\r\n"},
      {{"-x.log"}, 0, kBanner + kWorked, "[1] from -x.log\r\n"},
      {{"--", "-x.log"}, 0, kBanner + kWorked, "[1] from -x.log\r\n"},
      {{"--", "-y.log"}, 255, kBanner + "\nCan't open -y.log in current directory.", ""},
      {{"-", "-1", "--", "-C"},
       0,
       kBanner + kStdin + "\nWorking...\nTask 1 not supported, only tasks < 0!Done.",
       "[1] started client #1, id=5\r\n"},
  };
  for (const auto& c : cases) {
    fs::remove(at("vorpam.log"));
    const std::string input =
        c.args.size() > 1 && c.args[1] == "-1" ? "[1] started client #1, id=5\n" : "[1] piped\n";
    const Outcome outcome = run(c.args, piped(input));
    EXPECT_EQ(outcome.status, c.status) << c.args.back();
    EXPECT_EQ(outcome.console, c.console) << c.args.back();
    EXPECT_EQ(fs::exists(at("vorpam.log")) ? read_file(at("vorpam.log")) : "", c.main_log)
        << c.args.back();
  }
}

TEST_F(CliTest, OnATerminalTheRunEndsWithALineBreakAndASummary) {
  Options terminal;
  terminal.terminal_columns = 80;
  write_file(at("in.log"), "[1] started client #1, id=41\r\n[41] a\n[41] b\nno brackets\n");
  Outcome outcome = run({"in.log"}, terminal);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, kBanner + kWorked +
                                 "\n4 lines read: 2 to 1 task log, 1 to vorpam.log, " +
                                 "1 dropped without brackets.\n");

  outcome = run({"missing.log"}, terminal);
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.console, kBanner + "\nCan't open missing.log in current directory.\n");

  // A task log that fails hands its lines to the main log: they are counted there, and a file
  // that received none is no task log of the summary.
  constexpr rlim_t kLimit = 4096;
  write_file(at("vorpac1.log"), std::string(kLimit - 8, 'o') + "\r\n");
  fs::remove(at("vorpam.log"));
  terminal.max_file_bytes = kLimit;
  outcome = run({"in.log"}, terminal);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(read_file(at("vorpam.log")),
            "[1] started client #1, id=41\r\n\r\n[41] a\r\nOutgoing call\r\n[41] a\r\n[41] b\r\n");
  EXPECT_EQ(outcome.console, kBanner +
                                 "\nWorking...\nCannot write to vorpac1.log: File too large!" +
                                 "Done.\n4 lines read: 0 to 0 task logs, 3 to vorpam.log, " +
                                 "1 dropped without brackets; some writes failed, see above.\n");
}

// --quiet leaves only the problems, ended by a line break so that a mail of them reads whole;
// --summary adds the terminal's line counts anywhere. The files and the status are the same.
TEST_F(CliTest, QuietRunsTellOnlyProblemsAndTheSummaryIsThereWhenAsked) {
  const std::string log = "[1] started client #1, id=41\r\n[41] a\r\nno brackets\r\n";
  const std::string out_of_range = "[1] started client #12, id=7\r\n";
  const std::string counts =
      "3 lines read: 1 to 1 task log, 1 to vorpam.log, 1 dropped without "
      "brackets.";
  const std::string too_large = "\nCannot write to vorpac1.log: File too large!";
  struct Case {
    std::vector<std::string> args;
    std::string log;
    bool terminal = false;
    bool task_log_fails = false;  // vorpac1.log is past the file-size limit already
    int status;
    std::string console;
  };
  const Case cases[] = {
      {{"-q", "in.log"}, log, false, false, 0, ""},
      {{"in.log", "--quiet"},
       log + out_of_range,
       false,
       false,
       0,
       "\nTask 12 not supported, only tasks < 11!\n"},
      {{"-q", "in.log"}, log, false, true, 1, too_large + "\n"},
      {{"-q", "missing.log"},
       log,
       false,
       false,
       255,
       "\nCan't open missing.log in current directory.\n"},
      {{"-q", "--", "NONE"}, log, false, false, 0, ""},
      {{"-q", "in.log"}, log, true, false, 0, ""},
      {{"-q", "in.log"},
       log + out_of_range,
       true,
       false,
       0,
       "\nTask 12 not supported, only tasks < 11!\n"},
      {{"--summary", "in.log"}, log, false, false, 0, kBanner + kWorked + "\n" + counts + "\n"},
      {{"in.log", "--summary"}, log, true, false, 0, kBanner + kWorked + "\n" + counts + "\n"},
      {{"--summary", "-q", "in.log"}, log, false, false, 0, counts + "\n"},
      {{"--summary", "-q", "in.log"},
       log + out_of_range,
       false,
       false,
       0,
       "\nTask 12 not supported, only tasks < 11!\n4 lines read: 1 to 1 task log, 2 to "
       "vorpam.log, 1 dropped without brackets.\n"},
      {{"-q", "--summary", "in.log"},
       log,
       false,
       true,
       1,
       too_large + "\n3 lines read: 0 to 0 task logs, 2 to vorpam.log, 1 dropped without "
                   "brackets; some writes failed, see above.\n"},
      // Not the mailer's log: nothing was split, and the summary says so.
      {{"--summary", "-q", "in.log"},
       "root:x:0:0:root:/root:/bin/sh\nbin:x:1:1::/:\n",
       false,
       false,
       0,
       "2 lines read: 0 to 0 task logs, 0 to vorpam.log, 2 dropped without brackets. No line "
       "held a task's id in brackets: is it the mailer's log?\n"},
      {{"--summary", "-q", "in.log"},
       "",
       false,
       false,
       0,
       "0 lines read: 0 to 0 task logs, 0 to vorpam.log, 0 dropped without brackets.\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.args[0] + " " + c.args[1] + (c.terminal ? " (terminal)" : "");
    for (const fs::path& file : fs::directory_iterator(work_))
      fs::remove(file);
    write_file(at("in.log"), c.log);
    Options options = piped(c.log);
    if (c.terminal) options.terminal_columns = 80;
    constexpr rlim_t kLimit = 4096;
    if (c.task_log_fails) {
      write_file(at("vorpac1.log"), std::string(kLimit - 8, 'o') + "\r\n");
      options.max_file_bytes = kLimit;
    }
    const Outcome outcome = run(c.args, options);
    EXPECT_EQ(outcome.status, c.status) << shown;
    EXPECT_EQ(outcome.console, c.console) << shown;
    if (c.status == 0 && !c.log.empty() && c.log.front() == '[') {
      EXPECT_EQ(read_file(at("vorpac1.log")), "\r\n[41] a\r\nOutgoing call\r\n[41] a\r\n") << shown;
    }
  }
}

// A run that outlasts half a second shows its progress on a terminal, never in a file, and
// wipes it before each message and before "Done.", which land where they would without it.
TEST_F(CliTest, ProgressShowsOnlyOnATerminalAndLeavesNoTrace) {
  Options options = piped("[1] started client #1, id=41\n[41] a\nno brackets\n");
  options.later = {"[1] b\n", "[1] c\n", "[1] started client #11, id=9\n[1] d\n"};
  const std::string console =
      kBanner + kStdin + "\nWorking...\nTask 11 not supported, only tasks < 11!Done.";
  const std::string summary =
      "\n7 lines read: 1 to 1 task log, 5 to vorpam.log, 1 dropped without brackets.\n";

  Outcome outcome = run({"NONE"}, options);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, console);

  const struct {
    unsigned short columns;
    bool shown;  // a narrow terminal has no room for it after "Working..."
  } terminals[] = {{80, true}, {20, false}};
  for (const auto& t : terminals) {
    options.terminal_columns = t.columns;
    outcome = run({"NONE"}, options);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.console.find(" B at ") != std::string::npos, t.shown) << outcome.console;
    EXPECT_EQ(screen(outcome.console), console + summary) << t.columns;
  }
}

// Progress that comes after a message gets a line of its own, which the next text then takes:
// no message reads with a progress glued to it.
TEST_F(CliTest, ProgressAfterAMessageGetsItsOwnLine) {
  Options options = piped("[1] started client #11, id=9\n");
  options.later = {"[1] a\n", "[1] b\n", "[1] c\n"};
  options.terminal_columns = 80;
  const Outcome outcome = run({"NONE"}, options);
  EXPECT_EQ(outcome.status, 0);
  const std::string message = "Task 11 not supported, only tasks < 11!";
  const std::size_t shown = outcome.console.find(" B at ");
  ASSERT_NE(shown, std::string::npos) << outcome.console;
  EXPECT_EQ(outcome.console.rfind('\n', shown), outcome.console.find(message) + message.size());
  EXPECT_EQ(screen(outcome.console),
            kBanner + kStdin + "\nWorking...\n" + message + "\nDone." +
                "\n4 lines read: 0 to 0 task logs, 4 to vorpam.log, 0 dropped without brackets.\n");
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
  // The file ended inside a line: a line break comes first, and the header's empty line stays.
  EXPECT_EQ(read_file(at("vorpac1.log")), "earlier task\r\n" + task + task);
}

TEST_F(CliTest, FinalSubOfANamedFileIsNotDelivered) {
  write_file(at("in.log"), "[1] a\r\n[1] b\x1A");
  ASSERT_EQ(run({"in.log"}).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] a\r\n[1] b");
  fs::remove(at("vorpam.log"));
  ASSERT_EQ(run({"NONE"}, piped("[1] a\r\n[1] b\x1A")).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] a\r\n[1] b\x1A");
  // A file handed over as standard input has an end as a named one has, and its mark with it.
  fs::remove(at("vorpam.log"));
  Options redirected;
  redirected.stdin_file = at("in.log");
  ASSERT_EQ(run({"NONE"}, redirected).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), "[1] a\r\n[1] b");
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
  Options from_file;
  from_file.stdin_file = at("vorpam.log");
  ASSERT_EQ(run({"NONE"}, from_file).status, 0);
  EXPECT_EQ(read_file(at("vorpam.log")), lines + lines);
  // A last line without its end is not read on into what the run wrote after it.
  write_file(at("vorpam.log"), lines + "[1] unended");
  ASSERT_EQ(run({"vorpam.log"}).status, 0);
  const std::string after = read_file(at("vorpam.log"));
  EXPECT_TRUE(after == lines + "[1] unended\r\n" + lines + "[1] unended") << after.size();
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
  Options few_files;
  few_files.max_files = 16;
  const Outcome outcome = run({"in.log", "199"}, few_files);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.console, kBanner + kWorked);
  for (int task = 0; task < 200; ++task) {
    EXPECT_EQ(read_file(at("vorpac" + std::to_string(task) + ".log")), expected[task]) << task;
  }
}

}  // namespace
}  // namespace vorpalog
