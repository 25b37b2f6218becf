// Runs the built tool as a process in a work directory, with its standard streams and limits
// set up as a test needs them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorpalog::test {

struct ToolOptions {
  std::optional<std::string> piped;  // written to standard input through a pipe
  std::string stdin_file;            // else standard input comes from this file, or /dev/null
  rlim_t max_files = 0;              // a lower descriptor limit, when set
  bool close_stdin = false;
  bool close_stdout = false;
  bool broken_stdout = false;  // standard output is a pipe that nobody reads
  int stdout_fd = -1;          // else, when set, standard output is this descriptor (a terminal)
  std::vector<std::string> later;       // written to the pipe after `piped`, each after a pause
  unsigned short terminal_columns = 0;  // standard output is a terminal this wide, when set
  // A run that never ends would fill the disk; this limit stops it.
  rlim_t max_file_bytes = 256 << 20;
  // Runs as the user nobody, whom permissions bind (the tests run as root, whom they do not).
  bool as_nobody = false;
};

// Whether start_tool can run the tool as nobody: the tests run as root.
bool can_run_as_nobody();

// Starts the tool in `work` with `args` after its name; its standard output goes to the file
// `console`. When `options.piped` is set, returns the write end of standard input's pipe in
// `stdin_writer`, and the caller writes and closes it.
pid_t start_tool(const std::filesystem::path& work, const std::filesystem::path& console,
                 const std::vector<std::string>& args, const ToolOptions& options,
                 int* stdin_writer = nullptr);

// Bytes the process `pid` has read so far (from /proc), 0 when it cannot be told: how far a run
// has come in its input.
std::uint64_t bytes_read(pid_t pid);

// Waits for the tool; returns its wait status.
int wait_tool(pid_t pid);
// As wait_tool, for a tool that may hang: one that has not ended by `deadline` is killed, and
// the test fails. `read`, when given, gets the bytes the tool read in all, as bytes_read.
int wait_or_kill(pid_t pid, std::chrono::steady_clock::duration deadline = std::chrono::seconds(15),
                 std::uint64_t* read = nullptr);

// The exit status as a shell reports it: 128 plus the number of a signal that ended it.
int shell_status(int wait_status);

}  // namespace vorpalog::test
