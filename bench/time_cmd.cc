// Runs one shell command and prints its wall time in seconds, the peak resident memory, in
// KiB, of the largest process it started, and the processor time, user and system, of all its
// processes and threads together, in seconds:
//
//   time_cmd 'command'   ->   0.297 11020 0.412
//
// Standard output and error of the command go to /dev/null; a command that fails makes
// time_cmd fail, so a broken case never passes for a fast one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: time_cmd 'command'\n", stderr);
    return 2;
  }
  timespec start{};
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("time_cmd: fork");
    return 1;
  }
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl("/bin/sh", "sh", "-c", argv[1], static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) < 0) {
    std::perror("time_cmd: wait4");
    return 1;
  }
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "time_cmd: command failed: %s\n", argv[1]);
    return 1;
  }
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  // The shell waits for every process of the command, and the figure wait4 gives for it covers
  // the processes it waited for.
  const auto in_seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  std::printf("%.4f %ld %.4f\n", seconds, usage.ru_maxrss,
              in_seconds(usage.ru_utime) + in_seconds(usage.ru_stime));
  return 0;
}
