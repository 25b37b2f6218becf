/*
 * Plays a second writer and a failing disk against the write-out code. Each intercepted write
 * first lets the second writer try for the same file's lock, may have it hold a named file's lock
 * for a while, then fails, writes a part or goes through to the real call. The second writer
 * records each line it appends, so that the files, split at their line breaks, can be checked
 * against the record.
 */
#include "write_out_support.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "io/sys/unique_fd.h"

namespace vorpalog::test {
namespace {

constexpr std::string_view kBreak = "\r\n";

ssize_t refuse(int error) {
  errno = error;
  return -1;
}

}  // namespace

bool OtherRun::try_append(const std::string& path, const std::string& name, bool linger) {
  const std::lock_guard lock(mutex_);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Each success adds one entry, so the count gives every line a number of its own.
  std::string bytes = "other " + std::to_string(lines_.size()) + "\r\n";
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  char last = '\n';
  if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n') {
    bytes.insert(0, kBreak);
  }
  EXPECT_EQ(write_all(fd.get(), bytes.data(), bytes.size()), 0);
  // The key leaves out both breaks: "\r\nother 3\r\n" is kept as "other 3".
  lines_[bytes.substr(bytes.find('o'), bytes.size() - bytes.find('o') - 2)] = name;
  if (linger) {
    // The lock lasts as long as the open descriptor, so moving that into the thread keeps it past
    // the return.
    releases_.emplace_back(
        [held = std::move(fd)] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  }
  return true;
}

void OtherRun::settle() {
  for (std::thread& release : std::exchange(releases_, {}))
    release.join();
}

ssize_t FlakyCalls::writev(int fd, const iovec* iov, int count) {
  // The run's private file for a long line has no name: no other run can reach it.
  struct stat st {};
  const bool shared = ::fstat(fd, &st) == 0 && st.st_nlink > 0;
  if (shared && other_.try_append("/proc/self/fd/" + std::to_string(fd), "")) ++got_in_;
  if (random_() % 100 < linger_percent_) {
    const std::string& name = names_[random_() % names_.size()];
    other_.try_append(name, name, true);
  }
  if (std::exchange(fail_next_, false)) return refuse(ENOSPC);
  const unsigned roll = random_() % 100;
  // With fault_percent_ 4, rolls 0-3 fail, 4-7 would block, 8-11 write a part and the rest go
  // through.
  if (roll >= 3 * fault_percent_) return ::writev(fd, iov, count);
  if (roll < fault_percent_) return refuse(roll % 2 == 0 ? EIO : ENOSPC);
  if (roll < 2 * fault_percent_) return refuse(EAGAIN);
  std::size_t total = 0;
  for (int i = 0; i < count; ++i)
    total += iov[i].iov_len;
  // A total of 10 gives 1 to 9 bytes, never all; a single byte goes whole.
  std::size_t left = total > 1 ? random_() % (total - 1) + 1 : total;
  std::vector<iovec> part;
  for (int i = 0; i < count && left > 0; ++i) {
    part.push_back({iov[i].iov_base, std::min(left, iov[i].iov_len)});
    left -= part.back().iov_len;
  }
  fail_next_ = true;
  return ::writev(fd, part.data(), static_cast<int>(part.size()));
}

std::vector<std::string_view> file_lines(std::string_view contents) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < contents.size();) {
    const std::size_t end = contents.find(kBreak, at);
    // Without a further break, `end` is npos and substr stops at the end of the contents.
    lines.push_back(contents.substr(at, end - at));
    at = end == std::string_view::npos ? contents.size() : end + kBreak.size();
  }
  return lines;
}

}  // namespace vorpalog::test
