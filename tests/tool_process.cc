/*
 * Forks and runs the tool, then collects how it ended. start_tool prepares the child between fork
 * and exec, where a failed check exits with a code from 120 to 124 that shows up in the wait
 * status. bytes_read needs a process that is not yet reaped, so wait_or_kill calls it before
 * wait_tool.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace vorpalog::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

}  // namespace

bool can_run_as_nobody() {
  return ::geteuid() == 0;
}

pid_t start_tool(const std::filesystem::path& work, const std::filesystem::path& console,
                 const std::vector<std::string>& args, const ToolOptions& options,
                 int* stdin_writer) {
  int stdin_pipe[2] = {-1, -1};
  int stdout_pipe[2] = {-1, -1};
  if (options.piped && ::pipe(stdin_pipe) != 0) return -1;
  if (options.broken_stdout && ::pipe(stdout_pipe) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Comes first: relative paths, such as the input file and the console, count from `work`.
    if (::chdir(work.c_str()) != 0) ::_exit(120);
    const std::string in = options.stdin_file.empty() ? "/dev/null" : options.stdin_file;
    const int stdin_fd = options.piped ? stdin_pipe[0] : ::open(in.c_str(), O_RDONLY);
    const int stdout_fd = options.broken_stdout ? stdout_pipe[1]
                          : options.stdout_fd >= 0
                              ? options.stdout_fd
                              : ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stdin_fd < 0 || stdout_fd < 0) ::_exit(121);
    ::dup2(stdin_fd, 0);
    ::dup2(stdout_fd, 1);
    // Only the standard streams go to the tool, whatever the test runner left open: a
    // descriptor limit then means what it says.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    // Closed outright, not sent to /dev/null: the number is free for the next file opened.
    if (options.close_stdin) ::close(0);
    if (options.close_stdout) ::close(1);
    const rlimit file_size{options.max_file_bytes, options.max_file_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(122);
    if (options.max_files != 0) {
      const rlimit limit{options.max_files, options.max_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(122);
    }
    // The user changes last, since nobody may no longer change groups. The console is already open
    // by now, so nobody needs no right to create it.
    if (options.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(124);
    }
    std::vector<char*> argv{const_cast<char*>(VORPALOG_BINARY)};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(VORPALOG_BINARY, argv.data());
    ::_exit(123);
  }
  // The child's read end went with close_range; without this one the pipe has no reader, and a
  // write to it raises SIGPIPE or fails with EPIPE.
  if (options.broken_stdout) {
    ::close(stdout_pipe[0]);
    ::close(stdout_pipe[1]);
  }
  if (options.piped) {
    ::close(stdin_pipe[0]);
    // Without a taker the write end is closed at once, and the tool sees empty input.
    if (stdin_writer != nullptr) {
      *stdin_writer = stdin_pipe[1];
    } else {
      ::close(stdin_pipe[1]);
    }
  }
  return pid;
}

std::uint64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  // Reads pairs such as "rchar: 1234"; rchar counts bytes from read calls, pipes included.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

int wait_tool(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int wait_or_kill(pid_t pid, std::chrono::steady_clock::duration deadline, std::uint64_t* read) {
  // Ended but not yet reaped, so that /proc still tells what it read.
  const auto ended = [pid] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;  // the call that reaps it tells
    }
    // With WNOHANG, waitid also succeeds while the tool still runs, and si_pid then stays 0.
    return info.si_pid == pid;
  };
  for (const auto end = std::chrono::steady_clock::now() + deadline; !ended();) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the tool hung and was killed";
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (read != nullptr) *read = bytes_read(pid);
  return wait_tool(pid);
}

int shell_status(int wait_status) {
  // A tool ended by SIGKILL (9) gives 128 + 9 = 137; one that exits with 1 gives 1.
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

}  // namespace vorpalog::test
