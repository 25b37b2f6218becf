/*
 * Follows one open descriptor by comparing its size with how far the caller has read; only when
 * the two are equal does it ask whether the path leads to another inode. Marks, made of hashes of
 * the first bytes and of those just before a position, identify content where names and inodes
 * cannot. wait() repeats look(), sleeping between passes, and after a replacement reopen() swaps
 * descriptors and hands back the old one. open(), adopt() and reopen() each set the watches anew,
 * since inotify watches follow inodes, not names.
 */
#include "io/growing_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "io/file_offset.h"
#include "io/file_time.h"

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace vorpalog {
namespace {

// The hash of `bytes` bytes of `fd` from `at`; nullopt when it has fewer.
std::optional<std::uint64_t> hash_range(int fd, std::uint64_t at, std::uint64_t bytes) {
  char block[LogMark::kSampleBytes];
  std::uint64_t hash = kHashSeed;
  while (bytes > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof block));
    const ssize_t got = pread_at(fd, block, want, at);
    // A short read just goes round again; the end of the file before `bytes` are hashed counts as
    // a failure, like an error.
    if (got <= 0) return std::nullopt;
    hash = hash_bytes({block, static_cast<std::size_t>(got)}, hash);
    at += static_cast<std::uint64_t>(got);
    bytes -= static_cast<std::uint64_t>(got);
  }
  return hash;
}

// A failed fstat counts as size 0, so holds() then rejects every mark but one of an empty file.
std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? file_size(st.st_size) : 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// At position 10000 of a 12000-byte file the head covers bytes 0 to 4095 and the tail 5904 to
// 9999; at position 100 the tail is bytes 0 to 99. A position past the end leaves the tail short
// and gives nullopt.
std::optional<LogMark> mark_of(int fd, std::uint64_t position) {
  LogMark mark;
  mark.position = position;
  mark.head_bytes = std::min(size_of(fd), LogMark::kSampleBytes);
  const std::uint64_t tail_bytes = std::min(position, LogMark::kSampleBytes);
  const std::optional<std::uint64_t> head = hash_range(fd, 0, mark.head_bytes);
  const std::optional<std::uint64_t> tail = hash_range(fd, position - tail_bytes, tail_bytes);
  if (!head || !tail) return std::nullopt;
  mark.head = *head;
  mark.tail = *tail;
  return mark;
}

bool holds(int fd, const LogMark& mark) {
  if (size_of(fd) < std::max(mark.position, mark.head_bytes)) return false;
  const std::uint64_t tail_bytes = std::min(mark.position, LogMark::kSampleBytes);
  // The head length comes from the mark, not from the size now: a log marked at 100 bytes and
  // since grown to 9000 is still compared on its first 100. A failed read gives nullopt, which
  // equals no hash.
  return hash_range(fd, 0, mark.head_bytes) == mark.head &&
         hash_range(fd, mark.position - tail_bytes, tail_bytes) == mark.tail;
}

Result<GrowingLog> GrowingLog::open(const std::string& name) {
  GrowingLog log;
  log.name_ = name;
  log.path_ = name;
  if (!name.starts_with('/')) {
    const std::unique_ptr<char, void (*)(void*)> here(::getcwd(nullptr, 0), std::free);
    if (!here) return {{}, errno};
    log.path_ = std::string(here.get()) + "/" + name;
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the file type can be
  // checked.
  log.fd_ = UniqueFd(::open(log.path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (log.fd_.get() < 0 || ::fstat(log.fd_.get(), &st) != 0) return {{}, errno};
  if (!S_ISREG(st.st_mode)) return {{}, EINVAL};
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(log.path_.c_str(), nullptr),
                                                        std::free);
  // Stays empty when realpath fails or changes nothing, and find_rotated() then skips it.
  if (resolved && log.path_ != resolved.get()) log.resolved_ = resolved.get();
  log.watch();
  return {std::move(log)};
}

std::uint64_t GrowingLog::size() const {
  return size_of(fd_.get());
}

UniqueFd GrowingLog::find_rotated(const LogMark& mark, std::string& found) const {
  for (const std::string* place : {&path_, &resolved_}) {
    if (place->empty()) continue;
    for (const char* suffix : {".1", ".0"}) {
      UniqueFd fd(::open((*place + suffix).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (holds(fd.get(), mark)) {
        // Under path_ the name as given is kept, so "mail.log" yields "mail.log.1"; adopt() relies
        // on that prefix to rebuild the full path.
        found = (place == &path_ ? name_ : *place) + suffix;
        return fd;
      }
    }
  }
  return {};
}

bool GrowingLog::written_since(int fd, std::chrono::system_clock::time_point moment) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && modified_at(st) >= moment;
}

void GrowingLog::adopt(UniqueFd copy, const std::string& copy_name) {
  fd_ = std::move(copy);
  watch();
#ifdef __linux__
  // A relative name is the given name and a suffix, taken from the folder the run started in.
  const std::string path =
      copy_name.starts_with('/') ? copy_name : path_ + copy_name.substr(name_.size());
  // Must come after watch(), which replaces the inotify descriptor and with it every earlier
  // watch.
  if (changes_.get() >= 0) ::inotify_add_watch(changes_.get(), path.c_str(), IN_MODIFY);
#else
  (void)copy_name;
#endif
}

GrowingLog::Change GrowingLog::look(std::uint64_t read_end) const {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return Change::none;
  const std::uint64_t size = file_size(now.st_size);
  // Size comes before the name, so a renamed file with unread bytes is reported as grown until it
  // is drained. With read_end 500, a size of 620 is grown, 120 is truncated, and 500 goes on to
  // the name.
  if (size > read_end) return Change::grown;
  if (size < read_end) return Change::truncated;
  struct stat named {};
  // A name that is gone for the moment may come back: the rotation is not over yet.
  if (::stat(path_.c_str(), &named) != 0 || same_file(now, named)) return Change::none;
  // Until the new log has bytes, the writer may go on writing the old one under its new name.
  if (S_ISREG(named.st_mode) && named.st_size == 0) {
    watch_new_file();
    return Change::none;
  }
  constexpr std::chrono::seconds kRetryAfter{1};
  // Without this pause, wait() would return at once, over and over, for a file that reopen()
  // cannot open.
  if (refused_ && refused_->device == named.st_dev && refused_->inode == named.st_ino &&
      std::chrono::steady_clock::now() - refused_->at < kRetryAfter) {
    return Change::none;
  }
  return Change::replaced;
}

GrowingLog::Change GrowingLog::wait(std::uint64_t read_end, std::chrono::milliseconds within,
                                    const Stop& stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + within;
  for (;;) {
    if (stop.asked()) return Change::stopped;
    // Looking before sleeping means that even a `within` of zero gets one look.
    if (const Change change = look(read_end); change != Change::none) return change;
    // Rounded up, so that a remaining 0.4 ms still sleeps 1 ms instead of ending the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return Change::none;
    // Inotify may miss a change (a network file system): a look every second at least.
    const int slice = static_cast<int>(std::min<long long>(left, 1000));
    if (wait_for(changes_.get(), POLLIN, slice, stop) == Wait::stopped) return Change::stopped;
    char events[4096];
    // The events themselves are ignored, as look() checks the file afresh; they are drained so
    // that the next poll does not wake for old ones. The descriptor is non-blocking, so the loop
    // ends when the queue is empty.
    while (changes_.get() >= 0 && ::read(changes_.get(), events, sizeof events) > 0) {
    }
  }
}

Result<UniqueFd> GrowingLog::reopen() {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  Errno error = 0;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  }
  if (error != 0) {
    struct stat named {};
    const bool known = ::stat(path_.c_str(), &named) == 0;
    // Compared before refused_ is overwritten below, or each failure would match itself.
    refused_again_ =
        known && refused_ && refused_->device == named.st_dev && refused_->inode == named.st_ino;
    refused_ = Refused{known ? named.st_dev : 0, known ? named.st_ino : 0,
                       std::chrono::steady_clock::now()};
    return {{}, error};
  }
  refused_.reset();
  // On failure fd_ was left as it was; only here does the new file take over, with the old
  // descriptor kept open for the caller.
  UniqueFd old = std::exchange(fd_, std::move(fd));
  watch();
  return {std::move(old)};
}

// The file the name leads to now, which is not the log yet: its first bytes end the wait.
void GrowingLog::watch_new_file() const {
#ifdef __linux__
  // Adding a path whose inode is already watched updates that watch, so look() can call this on
  // each pass.
  if (changes_.get() >= 0) ::inotify_add_watch(changes_.get(), path_.c_str(), IN_MODIFY);
#endif
}

// The file's own changes, and those of its folder, where a new file of its name appears.
void GrowingLog::watch() {
#ifdef __linux__
  changes_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (changes_.get() < 0) return;
  // path_ is absolute, so a slash is always found: "/var/log/mail.log" gives "/var/log/".
  const std::string folder = path_.substr(0, path_.rfind('/') + 1);
  const bool watched =
      ::inotify_add_watch(changes_.get(), path_.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0 &&
      ::inotify_add_watch(changes_.get(), folder.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) >= 0;
  // Both watches or none: without inotify, wait() still looks at least once a second.
  if (!watched) changes_.reset();
#endif
}

}  // namespace vorpalog
