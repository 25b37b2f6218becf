// A log, a folder for the runs that go on from a state and one for a plain run to compare with,
// in a temporary folder of the test's own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/run.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog::test {

class ResumeFolders : public ::testing::Test {
 protected:
  using Files = std::map<std::string, std::string>;

  ResumeFolders() { fresh_folders(); }

  // Empty output folders, for the plain run and for the runs that resume.
  void fresh_folders() {
    std::filesystem::remove_all(out_);
    std::filesystem::remove_all(plain_);
    std::filesystem::create_directory(out_);
    std::filesystem::create_directory(plain_);
  }

  // A run with --resume, the options `more` before the log; its status.
  int resume(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--resume"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(log_.string());
    return shell_status(wait_tool(start_tool(out_, dir_ / "console", args, {})));
  }
  std::string console() const { return read_file(dir_ / "console"); }

  // A `--resume --follow` run in a child process, its console in `console`, with the test hooks
  // that `arm` sets; killed when the test leaves the scope of the returned guard.
  struct Follower {
    pid_t pid;
    ~Follower() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) (void)wait_tool(pid);
    }
    // Ends it as an operator does, by SIGTERM; its status as a shell reports it.
    int stop() {
      ::kill(pid, SIGTERM);
      const int status = shell_status(wait_or_kill(pid, std::chrono::seconds(30)));
      pid = -1;
      return status;
    }
  };
  pid_t follow_in_child(void (*arm)()) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int out = ::open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    arm();
    const std::string out_dir = out_.string();
    const std::string log = log_.string();
    const std::vector<const char*> args{"-C", out_dir.c_str(), "--resume", "--follow", log.c_str()};
    ::_exit(run(args));
  }

  static Files split_logs(const std::filesystem::path& folder) { return test::split_logs(folder); }
  // What one plain run over `whole` writes.
  Files plain_run(const std::string& whole) {
    write_file(dir_ / "whole.log", whole);
    EXPECT_EQ(shell_status(wait_tool(
                  start_tool(plain_, dir_ / "plain-console", {(dir_ / "whole.log").string()}, {}))),
              0);
    return split_logs(plain_);
  }

  TempDir dir_;
  std::filesystem::path log_ = dir_ / "vorpa.log";
  std::filesystem::path out_ = dir_ / "out";
  std::filesystem::path plain_ = dir_ / "plain";
};

}  // namespace vorpalog::test
