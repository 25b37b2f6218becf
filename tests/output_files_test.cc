#include "io/output_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/unique_fd.h"
#include "io/write_all.h"
#include "test_support.h"

namespace vorpalog {
namespace {

// Output files are opened in the current directory.
class OutputFilesTest : public ::testing::Test {
 protected:
  OutputFilesTest() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~OutputFilesTest() override { std::filesystem::current_path(previous_); }

  test::TempDir dir_;
  std::filesystem::path previous_;
  UniqueFd null_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Console console_{null_.get()};
};

TEST_F(OutputFilesTest, DropsAFinalSubOfAnExistingFileOnce) {
  test::write_file("vorpam.log", "old\r\n\x1A");
  test::write_file("vorpac1.log",
                   "a\x1A"
                   "b");
  {
    OutputFiles files(console_);
    const int main_log = files.open_main_log("vorpam.log");
    const int task_log = files.open_task_log(TaskKind::Client, 1);
    ASSERT_GE(main_log, 0);
    ASSERT_GE(task_log, 0);
    files.append(main_log, "new\x1A", false);
    files.append(task_log, "c", true);
  }
  EXPECT_EQ(test::read_file("vorpam.log"), "old\r\nnew\x1A");
  EXPECT_EQ(test::read_file("vorpac1.log"),
            "a\x1A"
            "bc\r\n");
}

TEST_F(OutputFilesTest, CannotOpenADirectory) {
  std::filesystem::create_directory("vorpas0.log");
  OutputFiles files(console_);
  EXPECT_EQ(files.open_task_log(TaskKind::Server, 0), -1);
  EXPECT_GE(files.open_task_log(TaskKind::Server, 1), 0);
}

// More bytes than the buffer pool holds, spread over more files than may stay open: every file
// still receives its lines whole and in order.
TEST_F(OutputFilesTest, KeepsOrderThroughWriteOutsAndEvictions) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 16;  // leaves room for four task logs
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  constexpr int kFiles = 40;
  std::vector<std::string> expected(kFiles);
  {
    OutputFiles files(console_);
    std::vector<int> logs;
    for (int slot = 0; slot < kFiles; ++slot) {
      logs.push_back(files.open_task_log(TaskKind::Client, slot));
      ASSERT_GE(logs.back(), 0) << slot;
    }
    const std::string filler(200, 'f');
    for (int i = 0; i < 100000; ++i) {
      const int slot = (i * 7) % kFiles;
      const std::string line = std::to_string(i) + filler;
      files.append(logs[slot], line, true);
      expected[slot] += line + "\r\n";
    }
    files.close_task_logs();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int slot = 0; slot < kFiles; ++slot) {
    EXPECT_EQ(test::read_file("vorpac" + std::to_string(slot) + ".log"), expected[slot]) << slot;
  }
}

TEST_F(OutputFilesTest, WriteAllSkipsEmptyBuffers) {
  const int fd = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  char a[] = "ab", c[] = "c";
  iovec iov[] = {{nullptr, 0}, {a, 2}, {nullptr, 0}, {c, 1}, {nullptr, 0}};
  EXPECT_EQ(writev_all(fd, iov, 5), 0);
  EXPECT_EQ(write_all(fd, "", 0), 0);
  EXPECT_EQ(writev_all(fd, iov, 0), 0);
  EXPECT_EQ(write_all(-1, "x", 1), EBADF);
  ::close(fd);
  EXPECT_EQ(test::read_file("out"), "abc");
}

}  // namespace
}  // namespace vorpalog
