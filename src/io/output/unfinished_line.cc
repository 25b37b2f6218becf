#include "io/output/unfinished_line.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

#include "io/sys/file_offset.h"

namespace vorpalog {
namespace {

// The kept bytes go back out in pieces this large, through a buffer made for each line that needs
// one: lines this long are rare.
constexpr std::size_t kCopyBytes = 1 << 20;
// The file keeps its space from line to line, unless a line took more than this.
constexpr std::uint64_t kReusedBytes = 64 << 20;

}  // namespace

Errno UnfinishedLine::append(int log, std::string_view piece) {
  assert((state_ == State::none || (state_ == State::open && log_ == log)) &&
         "one line unfinished at a time, its pieces in order");
  log_ = log;
  state_ = State::open;
  return keep(piece);
}

Errno UnfinishedLine::end(std::string_view piece, std::string_view line_break) {
  assert(state_ == State::open && "only an unfinished line ends");
  state_ = State::ended;  // whatever becomes of its bytes, no more of it comes
  Errno error = keep(piece);
  if (error == 0) error = keep(line_break);
  return error;
}

void UnfinishedLine::left_unended() {
  assert(state_ == State::open && "only an unfinished line is left so");
  state_ = State::unended;
}

// Held in memory up to kHeldBytes; what would go beyond goes to the file, with what was held.
Errno UnfinishedLine::keep(std::string_view more) {
  if (more.empty()) return 0;
  if (held_bytes_ + more.size() <= kHeldBytes) {
    if (!held_ && !make_room()) return ENOMEM;
    std::memcpy(held_.get() + held_bytes_, more.data(), more.size());
    held_bytes_ += more.size();
    return 0;
  }
  Errno error = file_.get() < 0 ? make_file() : Errno{};
  Written written;
  if (error == 0) {
    iovec both[2] = {held(), {const_cast<char*>(more.data()), more.size()}};
    written = writev_all(file_.get(), both, 2, nullptr, calls_);
    error = written.error;
  }
  kept_ += written.bytes;  // what a failed write took too, so that clear() takes it back out
  if (error != 0) {
    lose();
    return error;
  }
  held_bytes_ = 0;
  return 0;
}

// Into a regular file, at `at`, every write but the last ends at a page boundary of the file, as
// the chain's before it: the private file's bytes in pieces that end at one, and the last with
// the held bytes in one call.
Written UnfinishedLine::write_to(int fd, StopGrace* grace, std::optional<std::uint64_t> at) {
  Written copied;
  const auto add = [&](const Written& written) {
    copied.bytes += written.bytes;
    copied.error = written.error;
    return written.error == 0;
  };
  const auto write = [&](iovec* iov, int count) {
    return at ? writev_all_at(fd, iov, count, *at + copied.bytes, grace, calls_)
              : writev_all(fd, iov, count, grace, calls_);
  };
  iovec rest = held();
  if (kept_ > 0) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBytes);
    for (std::uint64_t from = 0; from < kept_;) {
      std::uint64_t room = kCopyBytes;
      if (at) room -= (*at + copied.bytes) % file_page_bytes();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, kept_ - from));
      const ssize_t got = pread_at(file_.get(), buffer.get(), want, from);
      if (got <= 0) {
        copied.error = got < 0 ? errno : EIO;
        return copied;
      }
      from += static_cast<std::uint64_t>(got);
      iovec pieces[2] = {{buffer.get(), static_cast<std::size_t>(got)}, rest};
      const bool last = from == kept_;
      if (!add(write(pieces, last ? 2 : 1))) return copied;
      if (last) return copied;
    }
  }
  add(write(&rest, 1));
  return copied;
}

bool UnfinishedLine::hash_into(SampledHash& hash) const {
  char block[64 * 1024];
  for (std::uint64_t at = 0; at < kept_;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, kept_ - at));
    const ssize_t got = pread_at(file_.get(), block, want, at);
    if (got <= 0) return false;
    hash.add({block, static_cast<std::size_t>(got)});
    at += static_cast<std::uint64_t>(got);
  }
  if (held_bytes_ > 0) hash.add({held_.get(), held_bytes_});
  return true;
}

void UnfinishedLine::moved_to(int log) {
  assert(state_ != State::none && "a line to move");
  log_ = log;
}

void UnfinishedLine::lose() {
  const bool rest_to_come = state_ == State::open || state_ == State::skipping;
  const int log = log_;
  clear();
  if (!rest_to_come) return;
  log_ = log;
  state_ = State::skipping;
}

void UnfinishedLine::clear() {
  // The file is written from its start again: its space is reused for the next long line, and
  // goes with the run.
  if (kept_ > kReusedBytes && ::ftruncate(file_.get(), 0) != 0) file_.reset();
  if (kept_ > 0 && file_.get() >= 0 && ::lseek(file_.get(), 0, SEEK_SET) != 0) file_.reset();
  held_bytes_ = 0;
  kept_ = 0;
  log_ = -1;
  state_ = State::none;
}

void UnfinishedLine::Unmap::operator()(char* held) const {
  ::munmap(held, kHeldBytes);
}

// Where the system has them, in huge pages: a line of megabytes then costs a page fault or two,
// not one per 4 KiB, and only what it touches counts against the run's memory.
bool UnfinishedLine::make_room() {
  void* room =
      ::mmap(nullptr, kHeldBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  ::madvise(room, kHeldBytes, MADV_HUGEPAGE);
#endif
  held_.reset(static_cast<char*>(room));
  return true;
}

// In the output folder, where the lines go anyway: a folder that takes them takes this too.
Errno UnfinishedLine::make_file() {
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
