// Lines longer than the reader's buffer, which wait apart from the files until their end comes:
// when keeping one fails, it alone is lost, and nothing else is disturbed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "io/input/line_reader.h"
#include "io/output/output_files.h"
#include "io/output/unfinished_line.h"
#include "test_support.h"

namespace vorpalog {
namespace {

const std::string& piece() {
  static const std::string bytes(LineReader::kBufferBytes - 1, 'p');
  return bytes;
}

class LongLineTest : public ::testing::Test {
 protected:
  test::InTempDir dir_;
};

// The private file cannot take what memory does not hold (a file-size limit binds it too), at the
// line's last piece or in its middle: the line is lost and said to be, its rest dropped, and the
// lines around it, and their count, are as if it had not been there.
TEST_F(LongLineTest, ALostLongLineTakesNothingElseWithIt) {
  for (const bool lost_at_its_end : {true, false}) {
    SCOPED_TRACE(lost_at_its_end ? "lost at its end" : "lost in its middle");
    for (const char* name : {"vorpam.log", "vorpac1.log", "vorpac2.log"})
      std::filesystem::remove(name);
    test::write_file("vorpac2.log", std::string(95, 'f'));  // fails at its first line
    const test::ResourceLimit limit(RLIMIT_FSIZE, 100);
    OutputFiles files;
    ASSERT_TRUE(files.open_main_log().ok());
    const int task_log = files.open_task_log(TaskKind::Client, 1);
    const int failing = files.open_task_log(TaskKind::Client, 2);
    files.append(failing, "moved", true);
    files.flush();
    files.append_header(task_log, "header");  // waits, with room after it
    // Pieces that fill memory to the byte; then the end, or one more piece, cannot be kept.
    std::size_t held = 0;
    for (; held + piece().size() <= UnfinishedLine::kHeldBytes; held += piece().size())
      files.append(task_log, piece(), false);
    files.append(task_log, std::string(UnfinishedLine::kHeldBytes - held, 'p'), false);
    if (!lost_at_its_end) files.append(task_log, piece(), false);
    files.append(task_log, "tail", true);
    files.append(task_log, "next", true);
    files.append(failing, "moved too", true);
    files.close_all();
    EXPECT_EQ(test::read_file("vorpac1.log"), "header\r\nnext\r\n");
    EXPECT_EQ(test::read_file("vorpam.log"), "moved\r\nmoved too\r\n");
    EXPECT_EQ(files.lines_moved_to_main_log(), 2u);
    const auto failures = files.take_new_failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1].kind, FileFailure::Kind::line_lost);
    EXPECT_EQ(failures[1].name, "vorpac1.log");
  }
}

// A whole line handed over in one append, larger than the buffers take at once, waits as a long
// line does and goes out whole.
TEST_F(LongLineTest, AWholeLineLargerThanTheBuffersGoesOutWhole) {
  const std::string line((2 << 20) / 2 + 1, 'w');
  {
    OutputFiles files;
    const int main_log = files.open_main_log().value;
    files.append(main_log, "before", true);
    files.append(main_log, line, true);
    files.append(main_log, "after", true);
    files.close_all();
  }
  EXPECT_EQ(test::read_file("vorpam.log"), "before\r\n" + line + "\r\nafter\r\n");
}

// The second thread's writes and the private file's go through the same file calls, which must
// never overlap: a long line that outgrows memory waits for the batch out.
class SlowBehind final : public FileCalls {
 public:
  ssize_t writev(int fd, const iovec* iov, int count) override {
    const bool behind = std::this_thread::get_id() != routing_;
    if (in_flight_.fetch_add(1) > 0) overlapped = true;
    if (behind) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ssize_t written = ::writev(fd, iov, count);
    in_flight_.fetch_sub(1);
    return written;
  }
  std::atomic<bool> overlapped = false;

 private:
  std::thread::id routing_ = std::this_thread::get_id();
  std::atomic<int> in_flight_ = 0;
};

TEST_F(LongLineTest, ThePrivateFileWaitsForTheSecondThread) {
  SlowBehind calls;
  OutputFiles files({}, calls);
  const int main_log = files.open_main_log().value;
  files.append(main_log, "first", true);
  files.flush();  // the main log's end is known: it may go behind
  const std::string line(1000, 'l');
  for (int i = 0; i < 1500; ++i)
    files.append(main_log, line, true);  // half the buffers: a batch goes out
  for (std::size_t held = 0; held <= UnfinishedLine::kHeldBytes; held += piece().size())
    files.append(main_log, piece(), false);
  files.append(main_log, "end", true);
  files.close_all();
  EXPECT_FALSE(calls.overlapped);
  EXPECT_FALSE(files.any_failed());
}

}  // namespace
}  // namespace vorpalog
