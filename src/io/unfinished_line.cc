#include "io/unfinished_line.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>

namespace vorpalog {
namespace {

// Large pieces: the copy costs a read and a write per piece, and lines this long are rare.
constexpr std::size_t kCopyBytes = 1 << 20;

}  // namespace

void UnfinishedLine::piece(int log, std::uint64_t bytes) {
  assert((log_ < 0 || (log_ == log && open_)) && "one line unfinished at a time");
  assert(!skipping_ && "the pieces of a lost line are dropped");
  log_ = log;
  open_ = true;
  tail_ += bytes;
}

bool UnfinishedLine::ended(std::uint64_t bytes) {
  assert(open_ && !skipping_ && "only an unfinished line ends");
  tail_ += bytes;
  open_ = false;
  if (kept_ > 0) return true;
  clear();
  return false;
}

void UnfinishedLine::left_unended() {
  assert(open_ && "only an unfinished line is left so");
  open_ = false;
  unended_ = true;
}

Errno UnfinishedLine::keep_tail(iovec* iov, int count) {
  assert(open_ && log_ >= 0 && "only an unfinished line's bytes are kept aside");
  Errno error = file_.get() < 0 ? make_file() : 0;
  Written written;
  if (error == 0) {
    written = writev_all(file_.get(), iov, count, nullptr, calls_);
    error = written.error;
  }
  kept_ += written.bytes;  // what a failed write took too, so that clear() takes it back out
  if (error != 0) {
    lose();
    return error;
  }
  tail_ = 0;
  return 0;
}

Written UnfinishedLine::copy_to(int fd, StopGrace* grace) {
  Written copied;
  for (std::uint64_t at = 0; at < kept_;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBytes, kept_ - at));
    const ssize_t got = ::pread(file_.get(), buffer_.get(), want, static_cast<off_t>(at));
    if (got <= 0) {
      copied.error = got < 0 ? errno : EIO;
      return copied;
    }
    iovec piece{buffer_.get(), static_cast<std::size_t>(got)};
    const Written written = writev_all(fd, &piece, 1, grace, calls_);
    copied.bytes += written.bytes;
    if (written.error != 0) {
      copied.error = written.error;
      return copied;
    }
    at += static_cast<std::uint64_t>(got);
  }
  return copied;
}

void UnfinishedLine::moved_to(int log) {
  assert(log_ >= 0 && "a line to move");
  log_ = log;
}

void UnfinishedLine::lose() {
  const bool rest_to_come = open_;
  clear();
  skipping_ = rest_to_come;
}

void UnfinishedLine::clear() {
  if (kept_ > 0) {
    // Its space goes back at once; the file stays for the next long line.
    if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) file_.reset();
  }
  log_ = -1;
  open_ = unended_ = skipping_ = false;
  tail_ = kept_ = 0;
}

// In the output folder, where the lines go anyway: a folder that takes them takes this too.
Errno UnfinishedLine::make_file() {
  buffer_ = std::make_unique_for_overwrite<char[]>(kCopyBytes);
#ifdef O_TMPFILE
  file_ = UniqueFd(::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file_.get() >= 0) return 0;
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        ".vorpalog-line-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    file_ = UniqueFd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file_.get() >= 0) {
      ::unlink(name.c_str());
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace vorpalog
