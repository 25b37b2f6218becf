// The tool at the end of a stream that pauses: what has come is in its file while the writer
// waits, and a stop signal ends the run at once whenever it comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "stream.h"

namespace vorpalog {
namespace {

using test::eventually;
using test::Stream;
using namespace std::chrono_literals;

TEST(Live, LinesReachTheirFilesWhileTheWriterPauses) {
  Stream stream;
  stream.send("[1] started client #3, id=41\n[41] dialing\n[1] up\n");
  const std::string task = "\r\n[41] dialing\r\nOutgoing call\r\n[41] dialing\r\n";
  // Within a second whatever the machine's load; the tool aims at a tenth of that. The files are
  // written one after the other, the main log last.
  EXPECT_TRUE(eventually([&] { return stream.file("vorpac3.log") == task; }, 1s));
  EXPECT_TRUE(eventually(
      [&] { return stream.file("vorpam.log") == "[1] started client #3, id=41\r\n[1] up\r\n"; },
      1s))
      << stream.file("vorpam.log");
  // The files are written out before the console is flushed, so the text may come a moment later.
  EXPECT_TRUE(eventually([&] { return stream.console().ends_with("\nWorking..."); }, 1s))
      << stream.console();

  stream.send("[41] connected\n[1] started client #12, id=9\n[41] unfinished");
  EXPECT_TRUE(
      eventually([&] { return stream.file("vorpac3.log") == task + "[41] connected\r\n"; }, 1s));
  EXPECT_TRUE(eventually(
      [&] { return stream.console().ends_with("\nTask 12 not supported, only tasks < 11!"); }, 1s))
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
