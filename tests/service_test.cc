// The tool run as a service: a follower started before the mailer's first log, the unit's own
// command line with the settings of /etc/default, and the split logs rotated as the example
// logrotate file does it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/messages.h"
#include "stream.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

const fs::path kSource = VORPALOG_SOURCE_DIR;

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string log_lines(std::string_view tag, int count) {
  std::string text = "[1] started client #15, id=7\r\n[1] started server #2, id=8\r\n";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::string(tag) + std::to_string(i);
    text += "[7] out " + n + "\r\n[8] in " + n + "\n[3] main " + n + "\r\nno brackets " + n + "\n";
  }
  return text;
}

// What one plain run over `log` with `more` arguments writes, in a folder of its own.
Files plain_run(const test::TempDir& dir, const std::string& log,
                const std::vector<std::string>& more = {}) {
  const fs::path plain = dir / "plain";
  fs::create_directory(plain);
  test::write_file(dir / "whole.log", log);
  std::vector<std::string> args{(dir / "whole.log").string()};
  args.insert(args.end(), more.begin(), more.end());
  EXPECT_EQ(
      test::shell_status(test::wait_tool(test::start_tool(plain, dir / "plain-console", args, {}))),
      0);
  return test::split_logs(plain);
}

bool holds(const fs::path& file, std::string_view text) {
  return test::read_file(file).find(text) != std::string::npos;
}

// A follower started before the log exists says so once, creates nothing meanwhile, and reads
// the log from its start once it is there, in a folder that did not exist either; a stop while
// it waits ends it at once. Without --follow a missing log is the failure it always was.
TEST(Service, AFollowerWaitsForALogThatIsNotThereYet) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool folder_missing = false;
  } cases[] = {
      {"--follow", {"--follow"}},
      {"--resume --follow", {"--resume", "--follow"}},
      {"in a folder not there yet", {"--follow", "--resume"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    const fs::path log = dir / (c.folder_missing ? "mail/vorpa.log" : "vorpa.log");
    std::vector<std::string> args = c.options;
    args.push_back(log.string());
    const pid_t follower = test::start_tool(out, dir / "console", args, {});
    const std::string waiting = messages::waiting_for_log(log.string());
    ASSERT_TRUE(test::eventually([&] { return holds(dir / "console", waiting); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::is_empty(out));
    if (c.folder_missing) fs::create_directory(log.parent_path());
    const std::string lines = log_lines("a", 3);
    append(log, lines);
    EXPECT_TRUE(test::eventually([&] { return holds(out / "vorpam.log", "[3] main a2"); }, 5s));
    ::kill(follower, SIGTERM);
    EXPECT_EQ(test::shell_status(test::wait_or_kill(follower)), 128 + SIGTERM);
    EXPECT_EQ(test::read_file(dir / "console"),
              std::string(messages::kBanner) + waiting + std::string(messages::kWorking) +
                  messages::task_not_supported(15, 11) + std::string(messages::kInterrupted));
    fs::remove(out / "vorpalog.state");
    EXPECT_EQ(test::split_logs(out), plain_run(dir, lines));
  }

  test::TempDir dir;
  const std::string log = (dir / "vorpa.log").string();
  const pid_t follower = test::start_tool(dir.path(), dir / "console", {"--follow", log}, {});
  ASSERT_TRUE(
      test::eventually([&] { return holds(dir / "console", messages::waiting_for_log(log)); }, 5s));
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_or_kill(follower, 2s)), 128 + SIGTERM);
  EXPECT_TRUE(test::read_file(dir / "console").ends_with("\nInterrupted."));
  EXPECT_FALSE(fs::exists(dir / "vorpam.log"));

  for (const std::vector<std::string>& args : {std::vector<std::string>{log}, {"--resume", log}}) {
    const pid_t run = test::start_tool(dir.path(), dir / "console", args, {});
    EXPECT_EQ(test::shell_status(test::wait_or_kill(run, 5s)), 255) << args[0];
    EXPECT_EQ(test::read_file(dir / "console"),
              std::string(messages::kBanner) + messages::cannot_open(log));
  }
}

// KEY=VALUE lines, as systemd reads an EnvironmentFile: comments and blank lines aside, a value
// in double quotes without them.
std::map<std::string, std::string> read_settings(const std::string& text) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    settings[line.substr(0, equals)] = value;
  }
  return settings;
}

// The unit's ExecStart as systemd expands it: ${NAME} one argument, $NAME split at blanks and
// nothing when empty. A word holding a variable in any other way is not expected.
std::vector<std::string> exec_start(const std::string& unit,
                                    const std::map<std::string, std::string>& settings) {
  std::istringstream lines(unit);
  std::string command;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ExecStart=")) command = line.substr(std::string("ExecStart=").size());
  }
  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string word; split >> word;) {
    const auto value = [&](std::string_view name) {
      const auto found = settings.find(std::string(name));
      EXPECT_NE(found, settings.end()) << name << " is not set";
      return found == settings.end() ? std::string() : found->second;
    };
    if (word.starts_with("${") && word.ends_with("}")) {
      words.push_back(value(std::string_view(word).substr(2, word.size() - 3)));
    } else if (word.starts_with("$")) {
      std::istringstream parts(value(std::string_view(word).substr(1)));
      for (std::string part; parts >> part;)
        words.push_back(part);
    } else {
      EXPECT_EQ(word.find('$'), std::string::npos) << word;
      words.push_back(word);
    }
  }
  return words;
}

// The command the unit starts, with the settings file that the package installs as it comes (but
// for the paths) and with options and maximums set: it waits for the log, follows it, ends at
// SIGTERM with the line counts for the journal, and a restart goes on where it stopped.
TEST(Service, TheUnitsCommandFollowsTheLogSetInItsSettingsFile) {
  const std::string unit = test::read_file(kSource / "packaging/vorpalog.service");
  ASSERT_NE(unit.find("\nEnvironmentFile=/etc/default/vorpalog\n"), std::string::npos);
  ASSERT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
  const std::string shipped = test::read_file(kSource / "packaging/vorpalog.default");
  const struct {
    const char* what;
    std::string options, maximums;
    std::vector<std::string> plain;  // the same maximums for the plain run
    bool quiet;
    std::string counts;  // of each run, at its stop: the two halves of the log are alike
  } cases[] = {
      {"as shipped",
       "",
       "",
       {},
       false,
       "82 lines read: 20 to 1 task log, 42 to vorpam.log, 20 dropped without brackets.\n"},
      {"quiet, maximums 20 5",
       "--quiet --rotated-in=",
       "20 5",
       {"20", "5"},
       true,
       "82 lines read: 40 to 2 task logs, 22 to vorpam.log, 20 dropped without brackets.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path log = dir / "vorpa.log";
    const fs::path out = dir / "split";
    fs::create_directory(out);
    std::map<std::string, std::string> settings = read_settings(shipped);
    ASSERT_EQ(settings.size(), 4u) << shipped;
    std::string edited = shipped;
    const auto set = [&](const std::string& name, const std::string& value) {
      const std::size_t at = edited.find("\n" + name + "=");
      ASSERT_NE(at, std::string::npos) << name;
      const std::size_t end = edited.find('\n', at + 1);
      edited.replace(at + 1, end - at - 1, name + "=\"" + value + "\"");
    };
    set("VORPALOG_LOG", log.string());
    set("VORPALOG_OUTPUT", out.string());
    // The folder of --rotated-in is the test's own: the unit starts the tool in /.
    if (!c.options.empty()) set("VORPALOG_OPTIONS", c.options + (dir / "old").string());
    if (!c.maximums.empty()) set("VORPALOG_MAXIMUMS", c.maximums);
    test::write_file(dir / "default-vorpalog", edited);
    std::vector<std::string> command = exec_start(unit, read_settings(edited));
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command.front(), "/usr/bin/vorpalog");
    command.erase(command.begin());
    fs::create_directory(dir / "old");
    fs::create_directory(dir / "root");  // systemd starts it in /
    const auto start = [&] { return test::start_tool(dir / "root", dir / "console", command, {}); };

    const std::string first = log_lines("a", 20);
    const std::string second = log_lines("b", 20);
    const Files want = plain_run(dir, first + second, c.plain);
    pid_t service = start();
    ASSERT_TRUE(test::eventually([&] { return holds(dir / "console", "is not there yet"); }, 5s));
    append(log, first);
    ASSERT_TRUE(test::eventually([&] { return holds(out / "vorpam.log", "main a19"); }, 5s));
    ::kill(service, SIGTERM);
    EXPECT_EQ(test::shell_status(test::wait_or_kill(service)), 128 + SIGTERM);
    const std::string waiting = messages::waiting_for_log(log.string());
    EXPECT_EQ(test::read_file(dir / "console"),
              c.quiet ? waiting + "\n" + c.counts
                      : std::string(messages::kBanner) + waiting + std::string(messages::kWorking) +
                            messages::task_not_supported(15, 11) +
                            std::string(messages::kInterrupted) + "\n" + c.counts);
    EXPECT_TRUE(fs::exists(out / "vorpalog.state"));

    // The mailer's log rotated while the service was down: it is read on from the renamed one,
    // which a quiet run does not tell.
    fs::rename(log, dir / (c.quiet ? "old/vorpa.log.1" : "vorpa.log.1"));
    append(log, second);
    service = start();
    ASSERT_TRUE(test::eventually([&] { return holds(out / "vorpam.log", "main b19"); }, 5s));
    ::kill(service, SIGTERM);
    EXPECT_EQ(test::shell_status(test::wait_or_kill(service)), 128 + SIGTERM);
    const std::string again = test::read_file(dir / "console");
    if (c.quiet) {
      EXPECT_EQ(again, c.counts);
    } else {
      EXPECT_NE(again.find(log.string() + " was rotated: "), std::string::npos) << again;
      EXPECT_TRUE(again.ends_with(std::string(messages::kInterrupted) + "\n" + c.counts)) << again;
    }
    fs::remove(out / "vorpalog.state");
    EXPECT_EQ(test::split_logs(out), want);
  }
}

// The example logrotate file for the split logs, run by logrotate itself on a follower's folder:
// renamed, begun anew, and the service reloaded (SIGHUP, which its unit's reload sends). Each
// split log and its rotated copy hold together what one plain run writes, no line lost or twice,
// though the log grew across the rotation.
TEST(Service, TheExampleRotationOfTheSplitLogsLosesNoLine) {
  test::TempDir dir;
  const fs::path log = dir / "vorpa.log";
  const fs::path out = dir / "split";
  fs::create_directory(out);
  const std::string example = test::read_file(kSource / "packaging/logrotate-split-logs");
  std::string config = example;
  const std::string folder = "/var/log/vorpa/split/";
  ASSERT_NE(config.find(folder), std::string::npos);
  config.replace(config.find(folder), folder.size(), out.string() + "/");
  const std::string reload = "systemctl reload vorpalog.service";
  ASSERT_NE(config.find(reload), std::string::npos);
  config.replace(config.find(reload), reload.size(),
                 "kill -HUP $(cat " + (dir / "pid").string() + ")");
  test::write_file(dir / "rotate.conf", config);

  const std::string before = log_lines("a", 200);
  const std::string across = log_lines("b", 200);
  const std::string after = log_lines("c", 50);
  const std::string later = log_lines("d", 50);
  const Files want = plain_run(dir, before + across + after + later);
  const std::vector<std::string> args{"--resume", "--follow", log.string()};
  const auto start = [&] {
    const pid_t pid = test::start_tool(out, dir / "console", args, {});
    test::write_file(dir / "pid", std::to_string(pid));
    return pid;
  };
  append(log, before);
  pid_t follower = start();
  ASSERT_TRUE(test::eventually([&] { return holds(out / "vorpam.log", "main a199"); }, 5s));
  append(log, across);  // read while the rotation goes on
  const std::string command = "logrotate -f -s " + (dir / "rotate.state").string() + " " +
                              (dir / "rotate.conf").string() + " 2>" +
                              (dir / "rotate.err").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << test::read_file(dir / "rotate.err");
  EXPECT_TRUE(fs::exists(out / "vorpam.log.1"));
  // The lines written out before the follower takes the signal at its next quiet moment go into
  // the renamed file; those after, into the new one.
  append(log, after);
  ASSERT_TRUE(test::eventually(
      [&] {
        return holds(out / "vorpam.log", "main c49") || holds(out / "vorpam.log.1", "main c49");
      },
      5s));
  append(log, later);
  ASSERT_TRUE(test::eventually([&] { return holds(out / "vorpam.log", "main d49"); }, 5s));
  ::kill(follower, SIGTERM);
  EXPECT_EQ(test::shell_status(test::wait_or_kill(follower)), 128 + SIGTERM);

  Files got;
  for (const auto& [name, contents] : want) {
    got[name] = test::read_file(out / (name + ".1")) + test::read_file(out / name);
  }
  EXPECT_EQ(got, want);
  for (const fs::path& file : fs::directory_iterator(out)) {
    const std::string name = file.filename().string();
    EXPECT_TRUE(name == "vorpalog.state" || want.contains(name) ||
                (name.ends_with(".1") && want.contains(name.substr(0, name.size() - 2))))
        << name;
  }
}

}  // namespace
}  // namespace vorpalog
