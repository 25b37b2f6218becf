// The split logs rotated by renaming while a follower writes them: by hand, by logrotate with
// `create`, and with its postrotate sending SIGHUP; with --resume, a follower killed after a
// reopen, and the run after it. The rotated copies and the split logs together are what one plain
// run writes, and the lines after a rotation are in the files of the names, not the renamed ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "io/input/line_reader.h"
#include "resume_folders.h"
#include "stream.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using namespace std::chrono_literals;

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lines of the part `part` of the log: clients registered, their lines and the main log's.
std::string part_lines(const std::string& part, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string client = std::to_string(i % 3);
    if (i % 7 == 0) text += "[1] started client #" + client + ", id=10" + client + "\n";
    text += "[10" + client + "] " + part + " line " + std::to_string(i) + "\n";
    if (i % 5 == 0) text += "[9] " + part + " unclaimed " + std::to_string(i) + "\n";
  }
  return text;
}

// The split logs of `folder`, each with its rotated copies (NAME.1 the newest) before it, oldest
// first: what one run would have written into NAME.
Files rotated_together(const fs::path& folder) {
  std::map<std::string, std::map<int, std::string, std::greater<>>> generations;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::size_t log = name.find(".log");
    if (!name.starts_with("vorpa") || log == std::string::npos) continue;
    const std::string base = name.substr(0, log + 4);
    const std::string suffix = name.substr(log + 4);
    const int generation = suffix.empty() ? 0 : std::stoi(suffix.substr(1));
    generations[base][generation] = test::read_file(entry.path());
  }
  Files files;
  for (const auto& [base, parts] : generations) {
    for (const auto& [generation, bytes] : parts)
      files[base] += bytes;
  }
  return files;
}

class OutputRotationTest : public test::ResumeFolders {
 protected:
  // What one plain run over `text` writes, in a folder of its own.
  static Files plain_of(const std::string& text) {
    test::TempDir dir;
    test::write_file(dir / "whole.log", text);
    fs::create_directory(dir / "out");
    EXPECT_EQ(test::shell_status(test::wait_tool(test::start_tool(
                  dir / "out", dir / "console", {(dir / "whole.log").string()}, {}))),
              0);
    return test::split_logs(dir / "out");
  }

  pid_t follow(std::vector<std::string> args) {
    args.push_back("--follow");
    args.push_back(log_.string());
    const pid_t pid = test::start_tool(out_, dir_ / "console", args, {});
    test::write_file(dir_ / "vorpalog.pid", std::to_string(pid) + "\n");
    return pid;
  }

  // Appends `part` to the log and waits until the outputs are those of one run over the log.
  void grow(const std::string& part) {
    whole_ += part;
    append(log_, part);
    const Files expected = plain_of(whole_);
    EXPECT_TRUE(test::eventually([&] { return rotated_together(out_) == expected; }, 10s))
        << console();
  }

  // Renames every split log NAME to NAME.1, NAME.1 to NAME.2 and so on, as logrotate does.
  void rename_by_hand() {
    for (const auto& [name, bytes] : test::split_logs(out_)) {
      for (int n = 8; n >= 1; --n) {
        if (fs::exists(out_ / (name + "." + std::to_string(n))))
          fs::rename(out_ / (name + "." + std::to_string(n)),
                     out_ / (name + "." + std::to_string(n + 1)));
      }
      fs::rename(out_ / name, out_ / (name + ".1"));
    }
  }

  void logrotate(const std::string& directives) {
    test::write_file(dir_ / "rotate.conf",
                     (out_ / "*.log").string() + " {\n  rotate 9\n  " + directives + "}\n");
    const std::string command = "logrotate -f -s " + (dir_ / "rotate.state").string() + " " +
                                (dir_ / "rotate.conf").string() + " 2>" +
                                (dir_ / "rotate.err").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << test::read_file(dir_ / "rotate.err");
  }

  std::string postrotate_hang_up() const {
    return "sharedscripts\n  postrotate\n    kill -HUP $(cat " + (dir_ / "vorpalog.pid").string() +
           ")\n  endscript\n";
  }

  // The files under the names hold no line of `part`: they were opened anew after the rotation.
  void expect_named_files_without(const std::string& part) {
    for (const auto& [name, bytes] : test::split_logs(out_))
      EXPECT_EQ(bytes.find(part + " "), std::string::npos) << name << ":\n" << bytes;
  }

  std::string whole_;
};

struct Rotation {
  std::string name;
  std::vector<std::string> options;  // before --follow
  std::string directives;            // logrotate's; none: renamed by hand
  bool hang_up = false;              // postrotate sends SIGHUP
};

// Two rotations while the follower runs: what came after each is in the files of the names, and
// all of it, rotated copies first, is the plain run's.
TEST_F(OutputRotationTest, RotatedByRenameTheFollowerWritesOnUnderTheNames) {
  const std::vector<Rotation> rotations = {
      {"renamed by hand, no signal", {}, ""},
      {"logrotate create, no signal", {}, "create\n"},
      {"logrotate create, postrotate SIGHUP", {}, "create\n  ", true},
      {"logrotate nocreate, postrotate SIGHUP, --resume", {"--resume"}, "nocreate\n  ", true},
      {"logrotate create, no signal, --resume", {"--resume"}, "create\n"},
  };
  for (const Rotation& rotation : rotations) {
    SCOPED_TRACE(rotation.name);
    fresh_folders();
    fs::remove(log_);
    test::write_file(log_, "");
    whole_.clear();
    const pid_t pid = follow(rotation.options);
    grow(part_lines("p1", 40));
    for (const std::string part : {"p2", "p3"}) {
      if (rotation.directives.empty()) {
        rename_by_hand();
      } else {
        logrotate(rotation.directives + (rotation.hang_up ? postrotate_hang_up() : ""));
      }
      // The follower looks once a second; a line written out before it has looked goes to the
      // renamed file, which would also be right, but would not show the reopening.
      std::this_thread::sleep_for(2500ms);
      grow(part_lines(part, 30));
      expect_named_files_without(part == "p2" ? "p1" : "p2");
      EXPECT_NE(test::read_file(out_ / "vorpam.log").find(part), std::string::npos);
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(test::shell_status(test::wait_or_kill(pid)), 128 + SIGTERM) << console();
    EXPECT_EQ(rotated_together(out_), plain_of(whole_)) << console();
  }
}

// A SIGHUP that comes while the follower is busy (here: stopped) takes effect at the next
// write-out of each file, not at the quiet moment after the lines read meanwhile: those lines were
// written to the mailer's log after the rotation and the signal, and go to the files of the names.
TEST_F(OutputRotationTest, LinesReadAfterASighupGoToTheFilesOfTheNames) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--resume"}}) {
    SCOPED_TRACE(options.empty() ? "plain" : "--resume");
    fresh_folders();
    fs::remove(log_);
    test::write_file(log_, "");
    whole_.clear();
    const pid_t pid = follow(options);
    grow(part_lines("p1", 40));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    rename_by_hand();
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    const std::string part = part_lines("p2", 30);
    whole_ += part;
    append(log_, part);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const Files expected = plain_of(whole_);
    EXPECT_TRUE(test::eventually([&] { return rotated_together(out_) == expected; }, 10s))
        << console();
    expect_named_files_without("p1");
    for (const fs::directory_entry& entry : fs::directory_iterator(out_)) {
      if (entry.path().extension() != ".1") continue;
      EXPECT_EQ(test::read_file(entry.path()).find("p2 "), std::string::npos) << entry.path();
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(test::shell_status(test::wait_or_kill(pid)), 128 + SIGTERM) << console();
    EXPECT_EQ(rotated_together(out_), plain_of(whole_)) << console();
  }
}

// A renamed split log deleted before the follower writes again: the next lines go to a new file
// of the name, not into the deleted one.
TEST_F(OutputRotationTest, ARenamedAndDeletedSplitLogIsOpenedAnew) {
  test::write_file(log_, "");
  const pid_t pid = follow({});
  grow(part_lines("p1", 40));
  const Files before = plain_of(whole_);
  for (const auto& [name, bytes] : before) {
    fs::rename(out_ / name, out_ / (name + ".1"));
    fs::remove(out_ / (name + ".1"));
  }
  std::this_thread::sleep_for(2500ms);
  whole_ += part_lines("p2", 30);
  append(log_, part_lines("p2", 30));
  Files expected;
  for (const auto& [name, bytes] : plain_of(whole_)) {
    const auto old = before.find(name);
    expected[name] = old == before.end() ? bytes : bytes.substr(old->second.size());
  }
  EXPECT_TRUE(test::eventually([&] { return test::split_logs(out_) == expected; }, 10s))
      << console();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(test::shell_status(test::wait_or_kill(pid)), 128 + SIGTERM) << console();
}

// The output folder of a follower in a child process, for its hook.
std::string g_out;

// Amid the follower's first read, once every split log has been written: each is renamed, and
// the reading holds still for longer than the follower takes to look at the names.
void rename_amid_reading() {
  static int blocks = 0;
  static bool renamed = false;
  if (renamed || ++blocks < 16) return;
  const fs::path out = g_out;
  const Files written = test::split_logs(out);
  if (written.size() < 4) return;
  for (const auto& [name, bytes] : written)
    fs::rename(out / name, out / (name + ".1"));
  renamed = true;
  std::this_thread::sleep_for(1500ms);
}

// A backlog read without pause, many write-outs long, its split logs renamed on the way: the
// lines read a while after the rename are in the files of the names, not in the renamed ones, and
// the two together, with what a later run adds, hold every line once.
TEST_F(OutputRotationTest, RenamedWhileABacklogIsReadTheFollowerOpensTheNamesAnew) {
  whole_ = part_lines("p1", 600000);
  test::write_file(log_, whole_);
  g_out = out_.string();
  Follower follower{follow_in_child([] { LineReader::after_block_read = rename_amid_reading; })};
  const Files expected = plain_of(whole_);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_TRUE(test::eventually([&] { return rotated_together(out_) == expected; }, 60s))
      << console();
  for (const auto& [name, bytes] : expected) {
    // The last line of its own in the file (a registration repeats).
    const std::size_t at = bytes.rfind(" p1 ");
    const std::string last = bytes.substr(bytes.rfind('\n', at) + 1);
    EXPECT_NE(test::read_file(out_ / name).find(last), std::string::npos) << name;
    EXPECT_EQ(test::read_file(out_ / (name + ".1")).find(last), std::string::npos) << name;
  }
  (void)follower.stop();
  const std::string rest = part_lines("p2", 30);
  whole_ += rest;
  append(log_, rest);
  EXPECT_EQ(resume(), 0) << console();
  EXPECT_EQ(rotated_together(out_), plain_of(whole_)) << console();
  EXPECT_EQ(console().find("missed"), std::string::npos) << console();
}

struct Kill {
  std::string name;
  bool hang_up;       // the rotation is followed by SIGHUP (else the follower finds it alone)
  bool lines_before;  // lines are written out to the new files before the kill
};

// A resuming follower killed after it reopened its outputs: the next run finds what each
// write-out wrote in the file it went to, renamed or new, and neither skips nor doubles a line.
TEST_F(OutputRotationTest, AKillAfterAReopenNeitherLosesNorDoublesALine) {
  const std::vector<Kill> kills = {
      {"SIGHUP, killed at once", true, false},
      {"SIGHUP, killed after lines in the new files", true, true},
      {"found alone, killed after lines in the new files", false, true},
  };
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.name);
    fresh_folders();
    fs::remove(log_);
    test::write_file(log_, "");
    whole_.clear();
    const pid_t pid = follow({"--resume"});
    grow(part_lines("p1", 40));
    logrotate("create\n  " + (kill.hang_up ? postrotate_hang_up() : ""));
    std::this_thread::sleep_for(2500ms);
    if (kill.lines_before) {
      grow(part_lines("p2", 30));
      expect_named_files_without("p1");
      EXPECT_NE(test::read_file(out_ / "vorpam.log").find("p2"), std::string::npos);
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(test::shell_status(test::wait_or_kill(pid)), 128 + SIGKILL);
    const std::string rest = part_lines("p3", 30);
    whole_ += rest;
    append(log_, rest);
    EXPECT_EQ(resume(), 0) << console();
    EXPECT_EQ(rotated_together(out_), plain_of(whole_)) << console();
  }
}

}  // namespace
}  // namespace vorpalog
