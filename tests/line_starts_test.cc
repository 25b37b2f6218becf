// Long lines whose start is in a file before their end comes, in the many-files mode that writes
// the fullest files first: a failure then must still leave every line whole, in exactly one place.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/output_files.h"
#include "test_support.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;

// Lets every write through until the file `watched` holds `bytes`, or until switched on; from
// then on, every write to any file but the main log fails as a full disk does.
class DiskFills final : public FileCalls {
 public:
  DiskFills(std::string watched, std::uint64_t bytes)
      : watched_(std::move(watched)), bytes_(bytes) {}

  ssize_t writev(int fd, const iovec* iov, int count) override {
    struct stat watched {};
    struct stat main {};
    struct stat target {};
    const bool full = on || (::stat(watched_.c_str(), &watched) == 0 &&
                             static_cast<std::uint64_t>(watched.st_size) >= bytes_);
    if (full && ::stat("vorpam.log", &main) == 0 && ::fstat(fd, &target) == 0 &&
        (target.st_ino != main.st_ino || target.st_dev != main.st_dev)) {
      errno = ENOSPC;
      return -1;
    }
    return ::writev(fd, iov, count);
  }

  bool on = false;

 private:
  std::string watched_;
  std::uint64_t bytes_;
};

class LineStartsTest : public ::testing::Test {
 protected:
  LineStartsTest() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~LineStartsTest() override { fs::current_path(previous_); }

  void split_long_lines(const std::string& watched);

  test::TempDir dir_;
  fs::path previous_;
};

// 700 task logs, a task's line of 12 MB and then one of the main log's that the input ends inside,
// each written out in parts as the buffers run dry, the fullest file first. The disk fills once
// the main log holds 4 MiB (its line's start), once the task log does, or as soon as the main
// log's line begins, while the task log's end still waits: a task log that fails must hand its
// line to the main log whole, and the main log's own line stay whole after it.
TEST_F(LineStartsTest, ATaskLogFailingAroundTheMainLogsLongLineLosesNoLine) {
  for (const char* watched : {"vorpam.log", "vorpac3.log", ""}) {
    SCOPED_TRACE(watched);
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      fs::remove(entry.path());
    split_long_lines(watched);
    if (HasFatalFailure()) return;
  }
}

void LineStartsTest::split_long_lines(const std::string& watched) {
  constexpr int kTaskLogs = 700;
  constexpr std::size_t kPiece = 256 << 10;
  constexpr int kPieces = 48;  // 12 MiB
  DiskFills calls(watched, 4 << 20);
  std::vector<std::string> lines;
  {
    OutputFiles files({}, calls);
    const int main_log = files.open_main_log().value;
    ASSERT_GE(main_log, 0);
    std::vector<int> logs;
    for (int task = 0; task < kTaskLogs; ++task) {
      logs.push_back(files.open_task_log(TaskKind::Client, task));
      ASSERT_GE(logs.back(), 0);
      lines.push_back("line of task " + std::to_string(task));
      files.append(logs.back(), lines.back(), true);
    }
    std::string task_line = "long task line ";
    files.append(logs[3], task_line, false);
    for (int i = 0; i < kPieces; ++i) {
      const std::string piece(kPiece, static_cast<char>('a' + i % 26));
      files.append(logs[3], piece, i == kPieces - 1);
      task_line += piece;
    }
    lines.push_back(task_line);
    std::string main_line = "long main line ";
    files.append(main_log, main_line, false);
    calls.on = watched.empty();
    for (int i = 0; i < kPieces; ++i) {
      const std::string piece(kPiece, static_cast<char>('A' + i % 26));
      files.append(main_log, piece, false);
      main_line += piece;
    }
    lines.push_back(main_line);
    files.close_all();
    const std::vector<FileFailure> failures = files.take_new_failures();
    // A disk that fills on the task log's line cannot be missed. One that fills on the main log's
    // line may be: that line goes out only once the task log's line is whole.
    if (watched != "vorpam.log") {
      EXPECT_FALSE(failures.empty());
    }
    for (const FileFailure& failure : failures) {
      EXPECT_NE(failure.name, "vorpam.log");
      EXPECT_EQ(failure.error, ENOSPC);
    }
  }
  std::string all = "\r\n";
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    all += test::read_file(entry.path());
    if (!all.ends_with("\r\n")) all += "\r\n";  // the main log's last line never ended
  }
  for (const std::string& line : lines) {
    const std::string whole = "\r\n" + line + "\r\n";
    const std::size_t at = all.find(whole);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 20) << " is not whole anywhere";
    EXPECT_EQ(all.find(whole, at + 1), std::string::npos)
        << line.substr(0, 20) << " is there twice";
  }
}

// Fails every write to the task log once switched on, and every write to any file of bytes that
// start with `marker`: the copy of a line's start that a failed task log hands the main log.
class CopyFails final : public FileCalls {
 public:
  explicit CopyFails(char marker) : marker_(marker) {}

  ssize_t writev(int fd, const iovec* iov, int count) override {
    const bool copy =
        count > 0 && iov[0].iov_len > 0 && static_cast<const char*>(iov[0].iov_base)[0] == marker_;
    if ((failing_ && fd == task_fd) || copy) {
      errno = EIO;
      return -1;
    }
    return ::writev(fd, iov, count);
  }

  void start_failing() { failing_ = true; }
  int task_fd = -1;

 private:
  char marker_;
  bool failing_ = false;
};

// A task log that holds a line's start fails, and so does the copy of that start to the main log:
// the line is lost, both failures are reported, and neither file is left inside a line.
TEST_F(LineStartsTest, AFailedCopyOfALineStartLeavesBothFilesWhole) {
  CopyFails calls('L');
  {
    OutputFiles files({}, calls);
    const int main_log = files.open_main_log().value;
    const int task_log = files.open_task_log(TaskKind::Client, 1);
    files.append(task_log, "whole", true);
    files.append(task_log, std::string(300 << 10, 'L'), false);
    files.flush();
    ASSERT_EQ(test::read_file("vorpac1.log").size(), 7u + (300 << 10));  // the start is written
    calls.task_fd = test::descriptor_of("vorpac1.log");
    calls.start_failing();
    files.append(task_log, "Lrest", true);
    files.append(main_log, "main line", true);
    files.flush();
    files.append(main_log, "later", true);
    files.close_all();
    std::vector<std::string> failed;
    for (const FileFailure& failure : files.take_new_failures())
      failed.push_back(failure.name);
    EXPECT_EQ(failed, (std::vector<std::string>{"vorpac1.log", "vorpam.log"}));
  }
  EXPECT_EQ(test::read_file("vorpac1.log"), "whole\r\n");
  EXPECT_EQ(test::read_file("vorpam.log"), "main line\r\nlater\r\n");
}

// The input ends inside the main log's line, whose start is in the file, after a task log failed:
// the task log's lines waited behind that line, and follow it after a line break.
TEST_F(LineStartsTest, LinesWaitingBehindTheMainLogsLastLineFollowIt) {
  CopyFails calls('\x01');
  const std::string start(300 << 10, 's');
  {
    OutputFiles files({}, calls);
    const int main_log = files.open_main_log().value;
    const int task_log = files.open_task_log(TaskKind::Client, 1);
    files.append(task_log, "first", true);
    files.flush();
    calls.task_fd = test::descriptor_of("vorpac1.log");
    files.append(main_log, start, false);
    files.flush();  // the main log holds the start of its line
    calls.start_failing();
    files.append(task_log, "second", true);
    files.flush();
    EXPECT_EQ(test::read_file("vorpam.log"), start);
    files.append(main_log, " end", false);
    files.close_all();
    ASSERT_EQ(files.take_new_failures().size(), 1u);
  }
  EXPECT_EQ(test::read_file("vorpac1.log"), "first\r\n");
  EXPECT_EQ(test::read_file("vorpam.log"), start + " end\r\nsecond\r\n");
}

// Fails every write to the descriptors in `failing`.
class FailsFiles final : public FileCalls {
 public:
  ssize_t writev(int fd, const iovec* iov, int count) override {
    if (failing.contains(fd)) {
      errno = EIO;
      return -1;
    }
    return ::writev(fd, iov, count);
  }
  std::set<int> failing;
};

// The main log loses the start of a line, then fails again, on lines a task log handed it, before
// that line's end comes: the end is still the rest of a lost line, and must not follow on its own.
TEST_F(LineStartsTest, TheRestOfALostLineStaysLostThroughASecondFailure) {
  FailsFiles calls;
  {
    OutputFiles files({}, calls);
    const int main_log = files.open_main_log().value;
    const int task_log = files.open_task_log(TaskKind::Client, 1);
    files.append(main_log, "first", true);
    files.flush();
    files.append(main_log, "lost start", false);
    calls.failing.insert(test::descriptor_of("vorpam.log"));
    files.flush();
    files.append(task_log, "handed over", true);
    calls.failing.insert(test::descriptor_of("vorpac1.log"));
    files.flush();
    calls.failing.clear();
    files.append(main_log, " rest", true);
    files.append(main_log, "next", true);
    files.close_all();
    EXPECT_EQ(files.take_new_failures().size(), 2u);
  }
  EXPECT_EQ(test::read_file("vorpam.log"), "first\r\nnext\r\n");
  EXPECT_EQ(test::read_file("vorpac1.log"), "");
}

// One append may hold more than the buffers take in one piece; it goes in pieces, whole.
TEST_F(LineStartsTest, AnAppendLargerThanTheBuffersGoesInWhole) {
  const std::string line(5 << 20, 'x');
  {
    OutputFiles files;
    const int main_log = files.open_main_log().value;
    files.append(main_log, line, true);
    files.close_all();
  }
  EXPECT_EQ(test::read_file("vorpam.log"), line + "\r\n");
}

}  // namespace
}  // namespace vorpalog
