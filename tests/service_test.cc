// The tool run as a service: a follower started before the mailer's first log.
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

}  // namespace
}  // namespace vorpalog
