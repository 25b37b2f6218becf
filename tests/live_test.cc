// The tool at the end of a stream that pauses: what has come is in its file while the writer
// waits, and a stop signal ends the run at once whenever it comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "io/unique_fd.h"
#include "io/write_all.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True once `holds` is, looking every few milliseconds until `deadline`.
bool eventually(const std::function<bool()>& holds, Clock::duration deadline) {
  for (const auto end = Clock::now() + deadline; !holds();) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The tool reading a FIFO in a fresh folder, with the test holding its write end.
class Stream {
 public:
  Stream() {
    fs::create_directory(work);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pid = test::start_tool(work, dir / "console", {fifo.string()}, {});
    writer = UniqueFd(::open(fifo.c_str(), O_WRONLY));  // waits for the tool to open it
    EXPECT_GE(writer.get(), 0);
  }

  void send(std::string_view bytes) {
    EXPECT_EQ(write_all(writer.get(), bytes.data(), bytes.size()), 0);
  }
  // Whether the tool has taken everything sent.
  bool taken() const {
    int waiting = 0;
    return ::ioctl(writer.get(), FIONREAD, &waiting) == 0 && waiting == 0;
  }
  std::string file(std::string_view name) const { return test::read_file(work / name); }
  std::string console() const { return test::read_file(dir / "console"); }

  test::TempDir dir;
  fs::path work = dir / "work";
  fs::path fifo = dir / "fifo";
  pid_t pid = -1;
  UniqueFd writer;
};

TEST(Live, LinesReachTheirFilesWhileTheWriterPauses) {
  Stream stream;
  stream.send("[1] started client #3, id=41\n[41] dialing\n[1] up\n");
  const std::string task = "\r\n[41] dialing\r\nOutgoing call\r\n[41] dialing\r\n";
  // Within a second whatever the machine's load; the tool aims at a tenth of that.
  EXPECT_TRUE(eventually([&] { return stream.file("vorpac3.log") == task; }, 1s));
  EXPECT_EQ(stream.file("vorpam.log"), "[1] started client #3, id=41\r\n[1] up\r\n");
  EXPECT_TRUE(stream.console().ends_with("\nWorking...")) << stream.console();

  stream.send("[41] connected\n[1] started client #12, id=9\n[41] unfinished");
  EXPECT_TRUE(
      eventually([&] { return stream.file("vorpac3.log") == task + "[41] connected\r\n"; }, 1s));
  EXPECT_TRUE(stream.console().ends_with("\nTask 12 not supported, only tasks < 11!"))
      << stream.console();

  stream.send(" at last\n");
  stream.writer.reset();
  EXPECT_EQ(test::shell_status(test::wait_tool(stream.pid)), 0);
  EXPECT_EQ(stream.file("vorpac3.log"), task + "[41] connected\r\n[41] unfinished at last\r\n");
  EXPECT_TRUE(stream.console().ends_with("!Done.")) << stream.console();
}

// The signal comes at times spread over the moments the tool routes the line it took, waits for
// more, writes it out and starts waiting for good: whenever it lands, the run ends by it at
// once, with the line written.
TEST(Live, AStopSignalEndsAQuietRunWheneverItComes) {
  for (int round = 0; round < 60; ++round) {
    Stream stream;
    stream.send("[1] line " + std::to_string(round) + "\n");
    ASSERT_TRUE(eventually([&] { return stream.taken(); }, 2s));
    std::this_thread::sleep_for(std::chrono::microseconds(round * 2500));
    ASSERT_EQ(::kill(stream.pid, SIGTERM), 0);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(stream.pid, &status, WNOHANG) != 0; }, 2s);
    if (!ended) {
      ::kill(stream.pid, SIGKILL);
      test::wait_tool(stream.pid);
    }
    ASSERT_TRUE(ended) << "round " << round << ": the stop went unseen";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "round " << round;
    EXPECT_EQ(stream.file("vorpam.log"), "[1] line " + std::to_string(round) + "\r\n");
    EXPECT_TRUE(stream.console().ends_with("\nInterrupted.")) << stream.console();
  }
}

}  // namespace
}  // namespace vorpalog
