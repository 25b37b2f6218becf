#include "io/descriptor_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "io/file_tail.h"

namespace vorpalog {
namespace {

// Below 1024 descriptors a quarter of the limit, above it all but 768, so that the run never
// competes for the last ones (the input, the console, the checks of a sanitizer).
std::size_t task_log_descriptors() {
  constexpr rlim_t kSpare = 768;
  constexpr rlim_t kMost = rlim_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kSpare / 3;
  const rlim_t soft = std::min(limit.rlim_cur, kMost);
  return std::max<std::size_t>(soft > 4 * kSpare / 3 ? soft - kSpare : soft / 4, 1);
}

// Opens for appending, creating an ordinary file when it is missing. A regular file (or a
// missing one) is opened for reading too, where its permissions allow; anything that is not a
// regular file once open is opened again for writing only. A file that was regular when last
// opened is opened as one without a look first, as it almost always still is: a log spread over
// more tasks than descriptors reopens its files all the time.
int open_for_append(const char* name, bool& regular, bool& empty) {
  struct stat st {};
  if (regular || (::stat(name, &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT)) {
    const int fd = ::open(name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat opened {};
      if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        regular = true;
        empty = opened.st_size == 0;
        return fd;
      }
      ::close(fd);  // something else took the name meanwhile: it must not have this run as reader
    } else if (errno != EACCES) {
      return fd;
    }
  }
  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  struct stat opened {};
  regular = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  empty = regular && opened.st_size == 0;
  return fd;
}

}  // namespace

void use_all_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

DescriptorCache::DescriptorCache(FileCalls& calls)
    : calls_(calls), max_open_(task_log_descriptors()) {}

Result<int> DescriptorCache::open(std::string name, bool pinned) {
  File& file = files_.emplace_back(File{std::move(name), pinned, UniqueFd(), 0});
  const Result<int> fd = open_descriptor(file, true);
  if (!fd.ok()) {
    files_.pop_back();
    return {-1, fd.error};
  }
  return {static_cast<int>(files_.size() - 1)};
}

Result<int> DescriptorCache::get(int handle) {
  File& file = files_[handle];
  file.last_use = ++clock_;
  if (file.fd.get() >= 0) return {file.fd.get()};
  return open_descriptor(file, false);
}

Result<int> DescriptorCache::open_descriptor(File& file, bool first_open) {
  file.last_use = ++clock_;
  if (!file.pinned && open_.size() >= max_open_) evict_least_recent();
  int fd;
  bool empty = false;
  while ((fd = open_for_append(file.name.c_str(), file.regular, empty)) < 0) {
    if ((errno != EMFILE && errno != ENFILE) || open_.empty()) return {-1, errno};
    evict_least_recent();
  }
  // Another run that holds the lock is writing to the file; the first write-out, which waits for
  // the lock, drops the 0x1A then. An empty file, such as one this open created, has none.
  if (first_open && file.regular && !empty && lock_file_at_once(fd)) {
    settle_end(fd);
    unlock_file(fd);
  }
  file.fd = UniqueFd(fd);
  if (!file.pinned) join_open_set(static_cast<int>(&file - files_.data()));
  return {fd};
}

void DescriptorCache::hold(int handle, bool held) {
  File& file = files_[handle];
  if (file.held == held) return;
  file.held = held;
  if (file.pinned || file.fd.get() < 0) return;
  if (held) {
    leave_open_set(handle);
  } else {
    join_open_set(handle);
  }
}

void DescriptorCache::join_open_set(int handle) {
  files_[handle].open_at = open_.size();
  open_.push_back(handle);
}

// Its place goes to the last one there, so that leaving costs the same however many are open.
void DescriptorCache::leave_open_set(int handle) {
  const int moved = open_.back();
  open_[files_[handle].open_at] = moved;
  files_[moved].open_at = files_[handle].open_at;
  open_.pop_back();
}

// Its waiting bytes stay where they are: they need a descriptor only when they are written out.
// The least recent eighth goes at once, so that a log whose tasks outnumber the descriptors pays
// a look over the set once per many opens, not at each.
void DescriptorCache::evict_least_recent() {
  std::vector<int> oldest = open_;
  const auto end =
      oldest.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(oldest.size() / 8, 1));
  std::nth_element(oldest.begin(), end - 1, oldest.end(),
                   [this](int a, int b) { return files_[a].last_use < files_[b].last_use; });
  for (auto handle = oldest.begin(); handle != end; ++handle) {
    if (const Errno error = close(*handle); error != 0)
      eviction_failures_.push_back({*handle, error});
  }
}

Errno DescriptorCache::close(int handle) {
  File& file = files_[handle];
  const bool held = std::exchange(file.held, false);
  if (file.fd.get() < 0) return 0;
  if (!file.pinned && !held) leave_open_set(handle);
  const bool failed = calls_.close(file.fd.release()) != 0 && errno != EINTR;
  return failed ? errno : 0;
}

}  // namespace vorpalog
