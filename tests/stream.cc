/*
 * Starts the tool on a FIFO and keeps the write end, so that a test can feed it input bit by bit.
 * The constructor makes the FIFO, forks the tool and only then opens the write end, since opening
 * without waiting needs a reader. send and taken work on that descriptor.
 */
#include "stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "io/sys/write_all.h"

namespace vorpalog::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& holds, Clock::duration deadline) {
  for (const auto end = Clock::now() + deadline; !holds();) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Stream::Stream(const std::vector<std::string>& args, const ToolOptions& options,
               const fs::path& work)
    : work(work.empty() ? dir / "work" : work) {
  fs::create_directories(this->work);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  if (options.as_nobody) {
    // Search permission without read: nobody can reach the FIFO by its path, but not list the
    // directory.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(fifo, fs::perms::all);
  }
  std::vector<std::string> all{fifo.string()};
  all.insert(all.end(), args.begin(), args.end());
  pid = start_tool(this->work, dir / "console", all, options);
  // Opening without waiting fails until the tool has opened its end; a tool that never does
  // (it failed to start) must not hold the test.
  int status = 0;
  EXPECT_TRUE(eventually(
      [&] {
        writer = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        // waitpid gives 0 while the tool runs; a tool that has exited ends the wait early and is
        // reaped here.
        return writer.get() >= 0 || ::waitpid(pid, &status, WNOHANG) != 0;
      },
      10s));
  EXPECT_GE(writer.get(), 0) << "the tool never opened its input";
  ::fcntl(writer.get(), F_SETFL, 0);
}

void Stream::send(std::string_view bytes) {
  EXPECT_EQ(write_all(writer.get(), bytes.data(), bytes.size()), 0);
}

bool Stream::taken() const {
  int waiting = 0;
  // An empty FIFO means that the tool has read the bytes, not that it has written anything out; a
  // failed ioctl counts as not taken.
  return ::ioctl(writer.get(), FIONREAD, &waiting) == 0 && waiting == 0;
}

}  // namespace vorpalog::test
