// The tool as a process under the faults real machines bring: full disks, file-size limits,
// unreadable input, signals, a console that went away, few descriptors. After each, every file
// holds whole lines only, every file that did not fail is complete, and each line of the input
// is in exactly one place, or the failure of the main log that lost it was reported.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io/input/line_reader.h"
#include "io/sys/unique_fd.h"
#include "io/sys/write_all.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // output file name -> contents

constexpr std::string_view kBreak = "\r\n";

// 40 client tasks, 8 server tasks and the main log take `lines` lines of various lengths, with
// some lines without brackets among them. Every line is unique.
std::string workload(int lines, int filler = 0) {
  std::string log = "[1] mailer up\n";
  for (int task = 0; task < 40; ++task) {
    log += "[1] started client #" + std::to_string(task) + ", id=" + std::to_string(1000 + task) +
           "\n";
  }
  for (int task = 0; task < 8; ++task) {
    log += "[1] started server #" + std::to_string(task) + ", id=" + std::to_string(2000 + task) +
           "\r\n";
  }
  for (int i = 0; i < lines; ++i) {
    const int pick = (i * 7919) % 53;
    const int id = pick < 40 ? 1000 + pick : pick < 48 ? 2000 + pick - 40 : pick - 47;
    if (i % 97 == 0) log += "no brackets " + std::to_string(i) + "\n";
    log += "[" + std::to_string(id) + "] line " + std::to_string(i) + " " +
           std::string(i % 50 + filler, '.') + (i % 3 != 0 ? "\n" : "\r\n");
  }
  return log;
}

// `count` more lines of 200 bytes or so for the task with id `id`, after a workload.
std::string lines_of(int id, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines +=
        "[" + std::to_string(id) + "] more " + std::to_string(i) + std::string(190, '.') + "\n";
  return lines;
}

std::vector<std::string> split_lines(std::string_view text, std::string_view line_break) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find(line_break);
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + line_break.size());
  }
  return lines;
}

// The lines of the input as the tool reads them: line feeds end them, a CR before one is not
// part of the line.
std::vector<std::string> input_lines(std::string_view input) {
  std::vector<std::string> lines = split_lines(input, "\n");
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

// The lines of an output file less its call headers: an empty line, then the line's first bytes
// and the header word, with a line break between when the line was that short. Headers can be
// in the main log too, when a task log's lines moved there.
std::vector<std::string> routed_lines(std::string_view contents) {
  const std::vector<std::string> all = split_lines(contents, kBreak);
  const auto header_word = [&all](std::size_t i) {
    return i < all.size() &&
           (all[i].ends_with("Outgoing call") || all[i].ends_with("Incoming call"));
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].empty()) {
      i += header_word(i + 1) ? 1 : 2;
    } else {
      lines.push_back(all[i]);
    }
  }
  return lines;
}

// Every output file that is a regular file (a symlink to a device is not read).
Files read_outputs(const fs::path& work) {
  Files files;
  for (const fs::directory_entry& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vorpa") && name.ends_with(".log") && entry.is_regular_file()) {
      files[name] = test::read_file(entry.path());
    }
  }
  return files;
}

// The names the console reports as failed, with the number of "Cannot write to NAME: " reports
// of each; a task log that could not be opened counts with 0.
std::map<std::string, int> failed_files(const std::string& console) {
  std::map<std::string, int> failed;
  constexpr std::string_view kCannot = "\nCannot write to ";
  for (std::size_t at = console.find(kCannot); at != std::string::npos;
       at = console.find(kCannot, at + 1)) {
    const std::size_t from = at + kCannot.size();
    const std::size_t end = console.find_first_of(":!", from);
    failed[console.substr(from, end - from)] += console[end] == ':' ? 1 : 0;
  }
  return failed;
}

int occurrences(std::string_view text, std::string_view part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The invariants every fault must leave intact, against the files of a run without the fault.
// `got` may hold what a FIFO output took, whose last line a stop may have cut.
void check_placement(const Files& got, const Files& reference, std::string_view input,
                     const std::string& console, const std::set<std::string>& streams = {}) {
  const std::map<std::string, int> failed = failed_files(console);
  for (const auto& [name, reports] : failed)
    EXPECT_LE(reports, 1) << name << " reported more than once";
  const bool main_failed = failed.contains("vorpam.log");

  for (const auto& [name, contents] : got) {
    if (streams.contains(name)) continue;
    EXPECT_TRUE(contents.empty() || contents.ends_with(kBreak)) << name << " ends inside a line";
  }
  for (const auto& [name, expected] : reference) {
    const auto found = got.find(name);
    const std::string contents = found == got.end() ? "" : found->second;
    if (!failed.contains(name)) {
      if (name != "vorpam.log" || failed.empty()) {
        EXPECT_EQ(contents, expected) << name;
      }
    } else if (name != "vorpam.log") {
      EXPECT_TRUE(expected.starts_with(contents)) << name << " is not a part of its lines";
    }
  }

  // Where each line went, and where it would have gone without the fault.
  std::unordered_map<std::string, std::vector<std::string>> places, meant;
  for (const auto& [files, where] : {std::pair{&got, &places}, std::pair{&reference, &meant}}) {
    for (const auto& [name, contents] : *files) {
      for (std::string& line : routed_lines(contents))
        (*where)[std::move(line)].push_back(name);
    }
  }
  for (const std::string& line : input_lines(input)) {
    const bool routed = line.find('[') != std::string::npos && line.find(']') != std::string::npos;
    const std::vector<std::string>& at = places[line];
    if (!routed) {
      EXPECT_TRUE(at.empty()) << line;
    } else if (at.size() != 1) {
      EXPECT_TRUE(at.empty() && main_failed) << line << " is in " << at.size() << " places";
      ASSERT_EQ(meant[line].size(), 1u) << line;
      EXPECT_TRUE(meant[line][0] == "vorpam.log" || failed.contains(meant[line][0])) << line;
    }
  }
}

// A scene for one fault: the input, the tool's command line and options, and what was set up.
struct Scene {
  Scene() { fs::create_directory(work); }
  ~Scene() {
    if (mounted) ::umount2(work.c_str(), MNT_DETACH);
    for (const fs::path& path : append_only)
      set_append_only(path, false);  // else it could not be removed
    for (const int fd : {stream_reader, console_reader, fifo_writer})
      if (fd >= 0) ::close(fd);
  }

  test::TempDir dir;
  fs::path work = dir / "work";
  fs::path input_path = dir / "in.log";
  std::string input = workload(2000);  // what the tool is to read
  std::vector<std::string> args{input_path.string(), "39", "7"};
  test::ToolOptions options;
  Files existing;            // output files there before the run, in both runs
  bool compare = true;       // compare with a run without the fault
  int stream_signal = 0;     // feed the input through a FIFO, then send this signal
  bool pipe_closes = false;  // and close the FIFO right after it, as Ctrl-C does to a pipeline
  bool streamed = false;     // feed the input through a FIFO, without a signal
  std::string unfinished = "[1] unfinished";  // sent after the input, without a line end
  // The input file ends with `unfinished` too, which the run must not write; the run without
  // the fault reads the input without it.
  bool file_ends_unfinished = false;
  std::string skip;  // why the fault cannot be set up here
  bool mounted = false;
  std::function<void(const Scene&, const Files&)> check;  // what else must hold
  std::vector<std::string> earlier_inputs;  // each split in the work folder before the run
  // While the tool runs (with a FIFO as input: once it has taken the input): what the fault
  // does to it then.
  std::function<void(Scene&, pid_t)> during;
  std::string stream_name;  // an output that is a FIFO, read at `stream_reader`, never drained
  int stream_reader = -1;
  int console_reader = -1;            // standard output is a pipe that is kept open and never read
  std::string console_seen;           // what `during` read of that pipe after all
  int fifo_writer = -1;               // with a FIFO as input: its write end
  pid_t other_pid = -1;               // another run in the same folder
  int other_status = -1;              // its wait status, once it ended
  std::vector<fs::path> append_only;  // files made append-only

  // As chattr +a and -a do; false where the file system has no such flag.
  static bool set_append_only(const fs::path& path, bool on) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
};

struct Fault {
  const char* name;
  std::function<void(Scene&)> inject;
  int status;                         // as a shell reports it
  std::vector<std::string> messages;  // each printed exactly once
  std::string some_message = {};      // printed at least once, when set
  std::string ending = "Done.";       // how the console ends
  std::string never = {};             // never printed, when set
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

void put_files(const fs::path& work, const Files& files) {
  for (const auto& [name, contents] : files)
    test::write_file(work / name, contents);
}

using test::wait_or_kill;

// True once `holds` does, looking every few milliseconds for at most `deadline`.
bool eventually(const std::function<bool()>& holds,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  for (const auto end = std::chrono::steady_clock::now() + deadline; !holds();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int bytes_waiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// What a pipe or FIFO holds, without waiting for more.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char block[65536];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(got));
  return bytes;
}

// Once the tool is stuck on a full pipe, sends it `signal`. A pipe is full when all its 16 pages
// hold bytes, which may leave the last one short of 4 KiB.
void signal_when_full(int pipe, pid_t pid, int signal) {
  EXPECT_TRUE(eventually([pipe] { return bytes_waiting(pipe) > 60 * 1024; })) << "never filled";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, signal);
}

// The output `name` is a FIFO that nobody has open, and `lines` lines of the workload (30000 are
// more than a FIFO holds) come. The main log's FIFO ends the run before any file is made.
void fifo_nobody_reads(Scene& s, const char* name, int lines) {
  s.input = workload(lines, lines > 2000 ? 150 : 0);
  ASSERT_EQ(::mkfifo((s.work / name).c_str(), 0600), 0);
  if (std::string_view(name) != "vorpam.log") return;
  s.compare = false;
  s.check = [](const Scene&, const Files& files) { EXPECT_TRUE(files.empty()); };
}

// The output FIFO `name` with a reader that never reads: the tool can open it, and its writes
// block once the FIFO is full.
void stuck_fifo(Scene& s, const char* name) {
  ASSERT_EQ(::mkfifo((s.work / name).c_str(), 0600), 0);
  s.stream_name = name;
  s.stream_reader = ::open((s.work / name).c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(s.stream_reader, 0);
  s.during = [](Scene& scene, pid_t pid) { signal_when_full(scene.stream_reader, pid, SIGTERM); };
}

// Standard output is a pipe kept open and never read, as by a pager that waits for a key, and
// 100 KB of messages come for it; `signal` once it is full.
void unread_console(Scene& s, int signal) {
  s.input = workload(1000);
  for (int i = 0; i < 2500; ++i)
    s.input += "[1] started client #99, id=" + std::to_string(5000 + i) + "\n";
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  s.console_reader = console[0];
  s.options.stdout_fd = console[1];
  s.during = [signal](Scene& scene, pid_t pid) {
    signal_when_full(scene.console_reader, pid, signal);
  };
}

// The files a run without the fault leaves.
Files reference_outputs(const Scene& scene, bool with_existing = true) {
  test::TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directory(work);
  if (with_existing) put_files(work, scene.existing);
  std::vector<std::string> args = scene.args;
  args[0] = scene.input_path.string();
  const pid_t pid = test::start_tool(work, dir / "console", args, {});
  EXPECT_EQ(test::shell_status(test::wait_tool(pid)), 0);
  return read_outputs(work);
}

// Feeds the input through a FIFO; once the tool has taken all of it, but while the FIFO is still
// open, runs `during` and sends the signal (none: closes the FIFO).
int run_streaming(Scene& scene, const fs::path& console) {
  const fs::path fifo = scene.dir / "fifo";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  scene.args[0] = fifo.string();
  const pid_t pid = test::start_tool(scene.work, console, scene.args, scene.options);
  int writer = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(writer, 0) << "the tool did not open the FIFO";
  ::fcntl(writer, F_SETFL, 0);
  // A last line whose end never comes: it must not be written.
  const std::string bytes = scene.input + scene.unfinished;
  EXPECT_EQ(write_all(writer, bytes.data(), bytes.size()), 0);
  for (int waiting = 1; waiting > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (::ioctl(writer, FIONREAD, &waiting) != 0) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  scene.fifo_writer = writer;
  if (scene.during) scene.during(scene, pid);
  if (scene.stream_signal == 0) {
    ::close(std::exchange(scene.fifo_writer, -1));
    return wait_or_kill(pid);
  }
  ::kill(pid, scene.stream_signal);
  if (scene.pipe_closes) ::close(std::exchange(scene.fifo_writer, -1));
  const int status = wait_or_kill(pid);
  if (scene.fifo_writer >= 0) ::close(std::exchange(scene.fifo_writer, -1));
  EXPECT_TRUE(WIFSIGNALED(status)) << "the tool did not end by the signal";
  return status;
}

// Another run of the tool in the same folder, on its own input and console.
struct OtherRun {
  OtherRun(const Scene& scene, std::string_view input) {
    test::write_file(scene.dir / "other.log", input);
    pid = test::start_tool(scene.work, scene.dir / "other-console",
                           {(scene.dir / "other.log").string(), "39", "7"}, {});
  }
  pid_t pid = -1;
};

// A run that streams a line too long for its buffers into the main log, and pauses inside it.
constexpr std::string_view kLongLine = "[1] long uuuu";

void start_long_line(Scene& s) {
  s.input = workload(300);
  s.unfinished = std::string(kLongLine) + std::string(900000, 'u');
}

// While this run waits inside its long line, another run splits its own lines into the same
// folder: nothing of this run may hold it back.
void overlap_long_line(Scene& scene) {
  std::string lines;
  for (int i = 0; i < 3000; ++i)
    lines += "[7] other run " + std::to_string(i) + " " + std::string(100, 'o') + "\n";
  const OtherRun other(scene, lines);
  scene.other_pid = other.pid;
  EXPECT_TRUE(eventually([&] { return ::waitpid(other.pid, &scene.other_status, WNOHANG) != 0; },
                         std::chrono::seconds(5)))
      << "the other run waited for this run's long line";
}

// The other run ended well, every one of its lines is in the main log once and whole, and
// without them the main log is what `expected` says.
void check_other_run(const Scene& scene, const std::string& main_log, const std::string& expected) {
  EXPECT_EQ(test::shell_status(scene.other_status), 0);
  EXPECT_TRUE(test::read_file(scene.dir / "other-console").ends_with("Done."));
  std::string own;
  int others = 0;
  for (const std::string& line : split_lines(main_log, kBreak)) {
    if (line.starts_with("[7] other run ")) {
      ++others;
    } else {
      own += line + std::string(kBreak);
    }
  }
  EXPECT_EQ(others, 3000);
  EXPECT_EQ(own, expected);
  EXPECT_EQ(main_log.find("uuuu"), std::string::npos) << "a piece of the long line stayed";
  EXPECT_TRUE(main_log.ends_with(kBreak));
}

void mount_small_tmpfs(Scene& scene, const char* size) {
  const std::string options = std::string("size=") + size;
  if (::mount("tmpfs", scene.work.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    scene.skip = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  scene.mounted = true;
}

void one_file_two_names(Scene& s, bool symlink) {
  const std::string long_line = "[1] " + std::string(1500000, 'm');
  s.input = "[1] started client #1, id=41\n" + long_line + "\n[41] task line\n[1] main line\n";
  test::write_file(s.work / "vorpam.log", "");
  if (symlink) {
    fs::create_symlink("vorpam.log", s.work / "vorpac1.log");
  } else {
    fs::create_hard_link(s.work / "vorpam.log", s.work / "vorpac1.log");
  }
  s.compare = false;
  s.check = [long_line](const Scene& scene, const Files&) {
    EXPECT_EQ(test::read_file(scene.work / "vorpam.log"),
              "[1] started client #1, id=41\r\n" + long_line +
                  "\r\n\r\n[41] task line\r\nOutgoing call\r\n[41] task line\r\n[1] main line\r\n");
  };
}

// `signal` while the input streams in through a FIFO, its last line's end not come yet: with
// `long_line`, a line longer than the read buffer, whose first pieces are routed already. With
// `pipe_closes`, the FIFO closes at once, and the run sees the signal and the end together.
Fault stopped_while_streaming(const char* name, int signal, bool long_line, bool pipe_closes) {
  return {name,
          [=](Scene& s) {
            s.stream_signal = signal;
            s.pipe_closes = pipe_closes;
            if (long_line) s.unfinished = "[1] " + std::string(600000, 'u');
          },
          128 + signal,
          {"\nInterrupted."},
          {},
          "\nInterrupted."};
}

// The input file is cut to `size` bytes while the run has read its first block, and no more: a
// console nobody reads holds the run inside that block until the cut is made.
void truncated_while_read(Scene& s, std::size_t size) {
  s.input = "[1] mailer up\n";
  for (int i = 0; i < 2500; ++i)
    s.input += "[1] started client #99, id=" + std::to_string(5000 + i) + "\n";
  s.input += workload(6000);
  ASSERT_GT(s.input.size(), LineReader::kBufferBytes + 4096);
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  s.console_reader = console[0];
  s.options.stdout_fd = console[1];
  s.compare = false;
  s.during = [size](Scene& scene, pid_t) {
    EXPECT_TRUE(eventually([&] { return bytes_waiting(scene.console_reader) > 60 * 1024; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::truncate(scene.input_path.c_str(), static_cast<off_t>(size)), 0);
    ::fcntl(scene.console_reader, F_SETFL, ::fcntl(scene.console_reader, F_GETFL) | O_NONBLOCK);
    eventually([&] {
      char block[65536];
      ssize_t got;
      while ((got = ::read(scene.console_reader, block, sizeof block)) > 0)
        scene.console_seen.append(block, static_cast<std::size_t>(got));
      return got == 0;  // the run ended, and with it the pipe's last writer
    });
  };
  // Every line of that block but the last, cut one: exactly what a run over them alone writes.
  s.check = [](const Scene& scene, const Files& files) {
    const std::string block = scene.input.substr(0, LineReader::kBufferBytes);
    test::write_file(scene.input_path, block.substr(0, block.rfind('\n') + 1));
    EXPECT_EQ(files, reference_outputs(scene));
  };
}

// The output `name` is a link to a file outside, planted by the user nobody in the work folder,
// which others may write and which has no sticky bit: the run does not follow it, and the file
// it leads to stays as it was.
void planted_link(Scene& s, const char* name) {
  if (::geteuid() != 0) {
    s.skip = "needs root to give a link to another user";
    return;
  }
  test::write_file(s.dir / "victim", "");
  fs::create_symlink(s.dir / "victim", s.work / name);
  ASSERT_EQ(::lchown((s.work / name).c_str(), 65534, 65534), 0);
  fs::permissions(s.work, fs::perms::all);
  if (std::string_view(name) == "vorpam.log") s.compare = false;
  s.check = [](const Scene& scene, const Files&) {
    EXPECT_EQ(test::read_file(scene.dir / "victim"), "");
  };
}

const Fault kFaults[] = {
    {"TaskLogOnAFullDevice",
     [](Scene& s) { fs::create_symlink("/dev/full", s.work / "vorpac3.log"); },
     1,
     {"\nCannot write to vorpac3.log: No space left on device!"}},
    {"MainLogOnAFullDevice",
     [](Scene& s) { fs::create_symlink("/dev/full", s.work / "vorpam.log"); },
     1,
     {"\nCannot write to vorpam.log: No space left on device!"}},
    {"TaskLogIsALinkPlantedByAnotherUser",
     [](Scene& s) { planted_link(s, "vorpac3.log"); },
     0,
     {},
     "\nCannot write to vorpac3.log!"},
    {"MainLogIsALinkPlantedByAnotherUser",
     [](Scene& s) { planted_link(s, "vorpam.log"); },
     255,
     {"\nCan't open vorpam.log in current directory."},
     {},
     " in current directory."},
    // More than the run buffers, so the disk fills while lines are still coming in.
    {"FileSystemFillsUpMidRun",
     [](Scene& s) {
       s.input = workload(60000, 150);
       mount_small_tmpfs(s, "3m");
     },
     1,
     {},
     ": No space left on device!"},
    // The file-size limit lets the kernel take part of the write before it refuses the rest.
    {"FileSizeLimit",
     [](Scene& s) {
       s.options.max_file_bytes = 64 << 10;
       s.existing["vorpas2.log"] = std::string((64 << 10) - 20, 'x') + "\r\n";
     },
     1,
     {"\nCannot write to vorpas2.log: File too large!"}},
    // The same on a task log that may only be appended to (chattr +a): the part of the failed
    // write that it took cannot be cut back. The console says so, and the task's lines are all
    // in the main log.
    {"FileSizeLimitOnAnAppendOnlyTaskLog",
     [](Scene& s) {
       s.options.max_file_bytes = 64 << 10;
       const std::string old = std::string((64 << 10) - 20, 'x') + "\r\n";
       const fs::path task_log = s.work / "vorpas2.log";
       test::write_file(task_log, old);
       if (!Scene::set_append_only(task_log, true)) {
         s.skip = "the file system cannot make a file append-only";
         return;
       }
       s.append_only.push_back(task_log);
       s.compare = false;
       s.check = [old](const Scene& scene, const Files& files) {
         const std::string& task = files.at("vorpas2.log");
         EXPECT_TRUE(task.starts_with(old) && task.size() > old.size()) << "no piece was left";
         const std::string& main_log = files.at("vorpam.log");
         for (const std::string& line : routed_lines(reference_outputs(scene).at("vorpas2.log")))
           EXPECT_NE(main_log.find(line + "\r\n"), std::string::npos) << line;
       };
     },
     1,
     {"\nCannot write to vorpas2.log: File too large!",
      "\nvorpas2.log holds a piece of a line: the write that failed (File too large) could not be "
      "taken back!"}},
    // A line longer than the read buffer, which waits whole until its end and is then more than
    // the task log's limit lets in: the main log takes the whole line, none of it stays.
    {"FileSizeLimitInsideALongLine",
     [](Scene& s) {
       s.options.max_file_bytes = 9 << 20;
       s.existing["vorpac0.log"] = std::string((6 << 20) - 2, 'x') + "\r\n";
       s.input = "[1] started client #0, id=100\n[1] started client #1, id=101\n";
       for (int i = 0; i < 7000; ++i)
         s.input += "[101] filler " + std::to_string(i) + std::string(1000, '.') + "\n";
       s.input += "[100] long " + std::string(3 << 20, 'z') + "\n[101] after\n";
     },
     1,
     {"\nCannot write to vorpac0.log: File too large!"}},
    // The output buffers run dry while a long line for a failing task log comes in.
    {"FullDeviceInsideALongLine",
     [](Scene& s) {
       fs::create_symlink("/dev/full", s.work / "vorpas5.log");
       s.input = "[1] started server #5, id=119\n";
       for (int i = 0; i < 8100; ++i)
         s.input += "[2] main " + std::to_string(i) + std::string(1000, '.') + "\r\n";
       s.input += "[119] long " + std::string(282700, 'z') + "\n[2] after\n";
     },
     1,
     {"\nCannot write to vorpas5.log: No space left on device!"}},
    {"InputIsADirectory",
     [](Scene& s) {
       fs::create_directory(s.dir / "adir");
       s.args[0] = (s.dir / "adir").string();
       s.compare = false;
       s.check = [](const Scene&, const Files& files) { EXPECT_TRUE(files.empty()); };
     },
     255,
     {},
     " in current directory.",
     " in current directory."},
    {"StandardInputIsADirectory",
     [](Scene& s) {
       s.args[0] = "NONE";
       s.options.stdin_file = s.dir.path().string();
       s.input = "";
     },
     1,
     {"\nCannot read stdin: Is a directory!"}},
    // Read only as far as it reached at the start, so the run ends.
    // More than the run buffers, so that it writes to its input before it has read it all.
    {"InputIsItsOwnMainLog",
     [](Scene& s) {
       s.input = workload(60000, 150);
       s.existing["vorpam.log"] = s.input;
       s.args[0] = "vorpam.log";
       s.compare = false;
       s.check = [](const Scene& scene, const Files& files) {
         test::TempDir dir;
         fs::create_directory(dir / "work");
         test::write_file(dir / "work" / "in.log", scene.input);
         test::wait_tool(
             test::start_tool(dir / "work", dir / "console", {"in.log", "39", "7"}, {}));
         const Files reference = read_outputs(dir / "work");
         for (const auto& [name, contents] : reference) {
           EXPECT_EQ(files.at(name), name == "vorpam.log" ? scene.input + contents : contents);
         }
       };
     },
     0,
     {}},
    {"TerminatedWhileStreaming",
     [](Scene& s) { s.stream_signal = SIGTERM; },
     128 + SIGTERM,
     {"\nInterrupted."},
     {},
     "\nInterrupted."},
    {"InterruptedWhileStreaming",
     [](Scene& s) { s.stream_signal = SIGINT; },
     128 + SIGINT,
     {"\nInterrupted."},
     {},
     "\nInterrupted."},
    // Longer than the read buffer, so its first pieces are routed before the signal comes.
    {"TerminatedInsideALongLine",
     [](Scene& s) {
       s.stream_signal = SIGTERM;
       s.unfinished = "[1] " + std::string(600000, 'u');
     },
     128 + SIGTERM,
     {"\nInterrupted."},
     {},
     "\nInterrupted."},
    {"HungUpWhileStreaming",
     [](Scene& s) { s.stream_signal = SIGHUP; },
     128 + SIGHUP,
     {"\nInterrupted."},
     {},
     "\nInterrupted."},
    // The signal and the end of the input come together: the stop decides, and the line whose
    // end never came is not written.
    stopped_while_streaming("InterruptedAsThePipeCloses", SIGINT, false, true),
    stopped_while_streaming("TerminatedAsThePipeCloses", SIGTERM, false, true),
    stopped_while_streaming("HungUpAsThePipeCloses", SIGHUP, false, true),
    stopped_while_streaming("TerminatedInsideALongLineAsThePipeCloses", SIGTERM, true, true),
    // Signals that supervisors and limits send to end a job end the run as a stop does.
    stopped_while_streaming("AlarmInsideALongLine", SIGALRM, true, false),
    stopped_while_streaming("User1InsideALongLine", SIGUSR1, true, false),
    stopped_while_streaming("User2InsideALongLine", SIGUSR2, true, false),
    stopped_while_streaming("VirtualAlarmInsideALongLine", SIGVTALRM, true, false),
    stopped_while_streaming("CpuLimitInsideALongLine", SIGXCPU, true, false),
    {"InputTruncatedWhileRead",
     [](Scene& s) { truncated_while_read(s, 100000); },
     1,
     {},
     ": File shrank while it was read!"},
    {"InputTruncatedToNothingWhileRead",
     [](Scene& s) { truncated_while_read(s, 0); },
     1,
     {},
     ": File shrank while it was read!"},
    {"StandardOutputClosed", [](Scene& s) { s.options.close_stdout = true; }, 0, {}, {}, ""},
    {"StandardOutputIsABrokenPipe",
     [](Scene& s) { s.options.broken_stdout = true; },
     0,
     {},
     {},
     ""},
    {"FewDescriptorsForManyTasks", [](Scene& s) { s.options.max_files = 10; }, 0, {}},
    // No descriptor is left for a task log: its lines go to the main log.
    {"NoDescriptorForTaskLogs",
     [](Scene& s) {
       s.options.max_files = 5;
#ifdef VORPALOG_SANITIZED
       // They test whether memory is readable through a pipe, and report a false finding when
       // no descriptor is left for it.
       s.skip = "the sanitizers need free descriptors of their own";
#endif
     },
     0,
     {},
     "\nCannot write to vorpac0.log!"},
    // A FIFO that nobody reads cannot be opened: the tool would be its own reader, and the lines
    // would vanish into it, or fill it and hang the run.
    {"TaskLogIsAFifoNobodyReads",
     [](Scene& s) { fifo_nobody_reads(s, "vorpac3.log", 2000); },
     0,
     {},
     "\nCannot write to vorpac3.log!"},
    {"TaskLogIsAFifoNobodyReadsOver64KiB",
     [](Scene& s) { fifo_nobody_reads(s, "vorpac3.log", 30000); },
     0,
     {},
     "\nCannot write to vorpac3.log!"},
    {"MainLogIsAFifoNobodyReads",
     [](Scene& s) { fifo_nobody_reads(s, "vorpam.log", 2000); },
     255,
     {"\nCan't open vorpam.log in current directory."},
     {},
     " in current directory."},
    {"MainLogIsAFifoNobodyReadsOver64KiB",
     [](Scene& s) { fifo_nobody_reads(s, "vorpam.log", 30000); },
     255,
     {"\nCan't open vorpam.log in current directory."},
     {},
     " in current directory."},
    // The FIFO has a reader that never reads: the write blocks once it is full, until the stop.
    // Its whole lines stay in the FIFO, the rest goes to the main log. The input is small enough
    // to be read whole before the first write-out, as a stop ends the reading, and gives the
    // FIFO more than it holds.
    {"TaskLogFifoNeverReadThenTerminated",
     [](Scene& s) {
       s.input = workload(2000) + lines_of(1003, 500);
       stuck_fifo(s, "vorpac3.log");
     },
     128 + SIGTERM,
     {"\nCannot write to vorpac3.log: Interrupted system call!", "\nInterrupted."},
     {},
     "\nInterrupted."},
    // The input ended inside a line before the stop came, while a FIFO held the write-out: the
    // stop still ends the run, and that line goes out of the file it reached.
    {"TaskLogFifoNeverReadThenTerminatedAfterAnUnfinishedLine",
     [](Scene& s) {
       s.input = workload(2000) + lines_of(1003, 500);
       s.unfinished = "[1005] unfinished";
       s.file_ends_unfinished = true;
       stuck_fifo(s, "vorpac3.log");
     },
     128 + SIGTERM,
     {"\nCannot write to vorpac3.log: Interrupted system call!", "\nInterrupted."},
     {},
     "\nInterrupted."},
    {"MainLogFifoNeverReadThenTerminated",
     [](Scene& s) {
       s.input = workload(2000) + lines_of(1, 500);
       stuck_fifo(s, "vorpam.log");
     },
     128 + SIGTERM,
     {"\nCannot write to vorpam.log: Interrupted system call!", "\nInterrupted."},
     {},
     "\nInterrupted."},
    // A pager that does not read: the console fills after 64 KiB of messages. The stop still
    // ends the run, with every line read in its file; the messages left are dropped.
    {"ConsoleNeverReadThenTerminated",
     [](Scene& s) { unread_console(s, SIGTERM); },
     128 + SIGTERM,
     {},
     {},
     ""},
    // The same pager, and then SIGKILL, which nothing can catch: whatever was read before the
    // console filled is in its file already.
    {"ConsoleNeverReadThenKilled",
     [](Scene& s) {
       unread_console(s, SIGKILL);
       s.compare = false;
       s.check = [](const Scene& scene, const Files& files) {
         const Files reference = reference_outputs(scene);
         for (const auto& [name, contents] : reference) {
           const auto found = files.find(name);
           ASSERT_NE(found, files.end()) << name;
           if (name != "vorpam.log") {
             EXPECT_EQ(found->second, contents) << name;
             continue;
           }
           // Every line before the registrations that fill the console, and only whole lines.
           EXPECT_TRUE(contents.starts_with(found->second));
           EXPECT_GE(found->second.size(), contents.find("[1] started client #99"));
           EXPECT_TRUE(found->second.ends_with(kBreak));
         }
       };
     },
     128 + SIGKILL,
     {},
     {},
     ""},
    {"TerminatedWhileWaitingForAnInputFifoWriter",
     [](Scene& s) {
       s.args[0] = (s.dir / "no-writer").string();
       ASSERT_EQ(::mkfifo(s.args[0].c_str(), 0600), 0);
       s.compare = false;
       s.during = [](Scene&, pid_t pid) {
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         ::kill(pid, SIGTERM);
       };
       s.check = [](const Scene&, const Files& files) { EXPECT_TRUE(files.empty()); };
     },
     128 + SIGTERM,
     {"\nInterrupted."},
     {},
     "\nInterrupted.",
     "Can't open"},
    // The first run's input ended inside a line, which it wrote as it came; the next run ends
    // that line before its own.
    {"RunAfterAnInputThatEndedInsideALine",
     [](Scene& s) {
       s.earlier_inputs = {
           "[1] started client #3, id=41\n[41] a call\n[1] one\n[1] two, cut by the wri"};
       s.input = "[1] started client #3, id=41\n[41] next call\n[1] three\n";
       s.compare = false;
       s.check = [](const Scene&, const Files& files) {
         EXPECT_EQ(files.at("vorpam.log"),
                   "[1] started client #3, id=41\r\n[1] one\r\n[1] two, cut by the wri\r\n"
                   "[1] started client #3, id=41\r\n[1] three\r\n");
         EXPECT_EQ(files.at("vorpac3.log"),
                   "\r\n[41] a call\r\nOutgoing call\r\n[41] a call\r\n"
                   "\r\n[41] next call\r\nOutgoing call\r\n[41] next call\r\n");
       };
     },
     0,
     {}},
    // Files left ending inside a line (a killed run, another program): a line break first, also
    // before a call header's empty line; an empty file or one that ends a line gets none.
    {"FilesThatEndInsideALine",
     [](Scene& s) {
       s.existing = {{"vorpam.log", "[1] killed in mid-li"},
                     {"vorpac3.log", "old\r\ncut\x1A"},
                     {"vorpas2.log", ""},
                     {"vorpac5.log", "whole\r\n"}};
       s.compare = false;
       s.check = [](const Scene& scene, const Files& files) {
         const Files fresh = reference_outputs(scene, false);
         EXPECT_EQ(files.at("vorpam.log"), "[1] killed in mid-li\r\n" + fresh.at("vorpam.log"));
         EXPECT_EQ(files.at("vorpac3.log"), "old\r\ncut\r\n" + fresh.at("vorpac3.log"));
         EXPECT_EQ(files.at("vorpas2.log"), fresh.at("vorpas2.log"));
         EXPECT_EQ(files.at("vorpac5.log"), "whole\r\n" + fresh.at("vorpac5.log"));
       };
     },
     0,
     {}},
    // Two runs in one folder. This one is paused inside a long line that its file-size limit
    // keeps from its file, and maybe from the private file that holds it until its end: the
    // line is lost, as reported, and nothing of it is in a file; the other run appended
    // meanwhile, and keeps every line.
    {"TwoRunsOneLosingALongLineToItsLimit",
     [](Scene& s) {
       start_long_line(s);
       s.streamed = true;
       s.options.max_file_bytes = 1 << 20;
       s.compare = false;
       s.during = [](Scene& scene, pid_t) {
         overlap_long_line(scene);
         const std::string rest = std::string(500000, 'u') + "\n";
         EXPECT_EQ(write_all(scene.fifo_writer, rest.data(), rest.size()), 0);
       };
       s.check = [](const Scene& scene, const Files& files) {
         Files fresh = reference_outputs(scene, false);
         check_other_run(scene, files.at("vorpam.log"), fresh.at("vorpam.log"));
         fresh.erase("vorpam.log");
         for (const auto& [name, contents] : fresh)
           EXPECT_EQ(files.at(name), contents) << name;
       };
     },
     1,
     {},
     "File too large!"},
    // This run is stopped inside a long line; the other run, which appended while this one
    // waited inside it, keeps its lines, and nothing of the line is anywhere.
    {"StoppedInsideALongLineWhileAnotherRunAppends",
     [](Scene& s) {
       start_long_line(s);
       s.stream_signal = SIGTERM;
       s.compare = false;
       s.during = [](Scene& scene, pid_t) { overlap_long_line(scene); };
       s.check = [](const Scene& scene, const Files& files) {
         Files fresh = reference_outputs(scene, false);
         check_other_run(scene, files.at("vorpam.log"), fresh.at("vorpam.log"));
         fresh.erase("vorpam.log");
         for (const auto& [name, contents] : fresh)
           EXPECT_EQ(files.at(name), contents) << name;
       };
     },
     128 + SIGTERM,
     {"\nInterrupted."},
     {},
     "\nInterrupted."},
    // A task log that the run may write but not read (it runs as a user whom the file's mode
    // lets only write) fails on a line too long for the buffers: the whole line goes to the
    // main log, and so does the task's next line; the main log did not fail.
    {"WriteOnlyTaskLogFailsOnALongLine",
     [](Scene& s) {
       if (!test::can_run_as_nobody()) {
         s.skip = "needs to run as root, to run the tool as nobody";
         return;
       }
       s.options.as_nobody = true;
       s.options.max_file_bytes = 4 << 20;
       fs::permissions(s.dir.path(), fs::perms::owner_all | fs::perms::others_exec);
       fs::permissions(s.work, fs::perms::all);
       const std::string old = std::string((5 << 19) - 2, 'x') + "\r\n";
       test::write_file(s.work / "vorpac3.log", old);
       fs::permissions(s.work / "vorpac3.log",
                       fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
       const std::string long_line = "[43] long " + std::string(3 << 20, 'z');
       s.input = "[1] started client #3, id=43\n" + long_line + "\n[43] next\n[1] main after\n";
       s.compare = false;
       s.check = [old, long_line](const Scene&, const Files& files) {
         EXPECT_TRUE(files.at("vorpac3.log").starts_with(old));
         EXPECT_EQ(files.at("vorpac3.log").find("zzzzzzzzzzzzzzzzzzzz"), std::string::npos);
         const std::string& main_log = files.at("vorpam.log");
         EXPECT_TRUE(main_log.starts_with("[1] started client #3, id=43\r\n"));
         EXPECT_TRUE(main_log.ends_with(long_line + "\r\n[43] next\r\n[1] main after\r\n"))
             << main_log.substr(0, 200);
       };
     },
     1,
     {"\nCannot write to vorpac3.log: File too large!"},
     {},
     "Done.",
     "Cannot write to vorpam.log"},
    // A task log that is another name of the main log, by a symlink or a hard link: one file,
    // whose lines come in the order of the input, a line too long for the buffers among them.
    {"TaskLogSymlinkedToTheMainLog", [](Scene& s) { one_file_two_names(s, true); }, 0, {}},
    {"TaskLogHardLinkedToTheMainLog", [](Scene& s) { one_file_two_names(s, false); }, 0, {}},
    {"LargestAndSmallestMaximums",
     [](Scene& s) {
       s.input =
           "[1] started client #2147483647, id=77\n[77] top task\n"
           "[1] started server #0, id=88\n[88] no server task\n";
       s.args = {s.input_path.string(), "2147483647", "-2147483648"};
       s.check = [](const Scene&, const Files& files) {
         EXPECT_EQ(files.at("vorpac2147483647.log"),
                   "\r\n[77] top task\r\nOutgoing call\r\n[77] top task\r\n");
       };
     },
     0,
     {"\nTask 0 not supported, only tasks < 0!"}},
};

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, LosesOrTearsNoLineWithoutSayingSo) {
  const Fault& fault = GetParam();
  Scene scene;
  fault.inject(scene);
  if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
  test::write_file(scene.input_path, scene.input);
  const Files reference = scene.compare ? reference_outputs(scene) : Files{};
  if (scene.file_ends_unfinished)
    test::write_file(scene.input_path, scene.input + scene.unfinished);
  put_files(scene.work, scene.existing);

  for (const std::string& earlier : scene.earlier_inputs) {
    test::write_file(scene.dir / "earlier.log", earlier);
    wait_or_kill(test::start_tool(scene.work, scene.dir / "earlier-console",
                                  {(scene.dir / "earlier.log").string(), "39", "7"}, {}));
  }

  const fs::path console_path = scene.dir / "console";
  int status = 0;
  if (scene.stream_signal != 0 || scene.streamed) {
    status = run_streaming(scene, console_path);
  } else {
    const pid_t pid = test::start_tool(scene.work, console_path, scene.args, scene.options);
    if (scene.options.stdout_fd >= 0) ::close(scene.options.stdout_fd);
    if (scene.during) scene.during(scene, pid);
    status = wait_or_kill(pid);
  }
  if (scene.other_pid > 0 && scene.other_status < 0) {
    scene.other_status = wait_or_kill(scene.other_pid);
  }
  const std::string console = scene.console_reader >= 0
                                  ? scene.console_seen + drain(scene.console_reader)
                                  : test::read_file(console_path);
  Files files = read_outputs(scene.work);
  std::set<std::string> streams;
  if (scene.stream_reader >= 0) {
    files[scene.stream_name] = drain(scene.stream_reader);
    streams.insert(scene.stream_name);
  }

  EXPECT_EQ(test::shell_status(status), fault.status) << console;
  for (const std::string& message : fault.messages)
    EXPECT_EQ(occurrences(console, message), 1) << message << " in " << console;
  if (!fault.some_message.empty()) {
    EXPECT_GE(occurrences(console, fault.some_message), 1) << console;
  }
  EXPECT_TRUE(console.ends_with(fault.ending)) << console;
  if (!fault.never.empty()) {
    EXPECT_EQ(occurrences(console, fault.never), 0) << console;
  }
  if (scene.compare) check_placement(files, reference, scene.input, console, streams);
  if (scene.check) scene.check(scene, files);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vorpalog
