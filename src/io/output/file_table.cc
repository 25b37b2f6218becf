#include "io/output/file_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <string_view>

#include "io/output/file_tail.h"
#include "io/sys/folder_of.h"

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

struct Opened {
  int fd = -1;
  bool regular = false;
  bool empty = false;
  FileIdentity identity;
};

Opened described(int fd) {
  Opened opened;
  opened.fd = fd;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    opened.regular = S_ISREG(st.st_mode);
    opened.empty = opened.regular && st.st_size == 0;
    opened.identity = {st.st_dev, st.st_ino};
  }
  return opened;
}

// In a folder that others may write and that has no sticky bit, anyone may have put the link
// there, to have the run append to a file of their choosing: it is followed only when it is the
// run's user's or root's, as the kernel rules in a sticky folder. Elsewhere a link is followed.
bool may_follow(const char* name, const struct stat& link) {
  struct stat folder {};
  if (::stat(folder_of(name).c_str(), &folder) != 0) return false;
  const bool shared =
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == 0;
}

// As open(2), but a link is followed only where may_follow lets it: refused with EACCES. The
// common case, no link, costs no more than the open: a link is found by the open that does not
// follow it. One that is changed while it is looked at is looked at again.
int open_output(const char* name, int flags) {
  for (int tries = 0; tries < 4; ++tries) {
    const int fd = ::open(name, flags | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != ELOOP) return fd;
    struct stat link {};
    if (::lstat(name, &link) != 0 || !S_ISLNK(link.st_mode)) continue;  // changed meanwhile
    if (!may_follow(name, link)) {
      errno = EACCES;
      return -1;
    }
    const int followed = ::open(name, flags, 0666);
    if (followed < 0) return -1;
    // Still the link that was looked at, leading where the descriptor is: not one swapped in
    // between the look and the open.
    struct stat now {};
    struct stat target {};
    struct stat opened {};
    if (::lstat(name, &now) == 0 && now.st_dev == link.st_dev && now.st_ino == link.st_ino &&
        ::stat(name, &target) == 0 && ::fstat(followed, &opened) == 0 &&
        target.st_dev == opened.st_dev && target.st_ino == opened.st_ino) {
      return followed;
    }
    ::close(followed);
  }
  errno = ELOOP;
  return -1;
}

// Opens for appending, creating an ordinary file when it is missing. A regular file (or a
// missing one) is opened for reading too, where its permissions allow; anything that is not a
// regular file once open is opened again for writing only. A file that was regular when last
// opened is opened as one without a look first, as it almost always still is: a log spread over
// more tasks than descriptors reopens its files all the time.
Opened open_for_append(const char* name, bool was_regular) {
  struct stat st {};
  if (was_regular || (::stat(name, &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT)) {
    const int fd = open_output(name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC);
    if (fd >= 0) {
      const Opened opened = described(fd);
      if (opened.regular) return opened;
      ::close(fd);  // something else took the name meanwhile: it must not have this run as reader
    } else if (errno != EACCES) {
      return described(fd);
    }
  }
  return described(open_output(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

void use_all_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

FileTable::FileTable(FileCalls& calls) : calls_(calls), max_open_(task_log_descriptors()) {}

Result<int> FileTable::open(std::string name, bool pinned) {
  OutputFile& file = files_.emplace_back(std::move(name), pinned);
  const Result<int> fd = open_descriptor(file, true);
  if (!fd.ok()) {
    files_.pop_back();
    return {-1, fd.error};
  }
  const int handle = static_cast<int>(files_.size() - 1);
  if (file.descriptor.identity == FileIdentity{}) return {handle};  // nothing to know it by
  const auto [known, added] = by_identity_.try_emplace(file.descriptor.identity, handle);
  if (added) return {handle};
  // The file known by that identity may have gone since, and the system given its number to this
  // new one: only a name that still leads to it makes them one file.
  struct stat st {};
  const OutputFile& other = files_[static_cast<std::size_t>(known->second)];
  if (::stat(other.name().c_str(), &st) != 0 ||
      FileIdentity{st.st_dev, st.st_ino} != file.descriptor.identity) {
    known->second = handle;
    return {handle};
  }
  // The descriptor was opened a moment ago and nothing went through it: its close can report no
  // deferred write, and the record of the file keeps its own.
  (void)close(handle);
  files_.pop_back();
  return {known->second};
}

Result<int> FileTable::get(int handle) {
  OutputFile& file = (*this)[handle];
  file.descriptor.last_use = ++clock_;
  if (file.descriptor.fd.get() >= 0) return {file.descriptor.fd.get()};
  return open_descriptor(file, false);
}

Result<int> FileTable::open_descriptor(OutputFile& file, bool first_open) {
  OutputFile::Descriptor& descriptor = file.descriptor;
  descriptor.last_use = ++clock_;
  if (!file.pinned() && open_.size() >= max_open_) evict_least_recent();
  Opened opened;
  while ((opened = open_for_append(file.name().c_str(), descriptor.regular)).fd < 0) {
    if ((errno != EMFILE && errno != ENFILE) || open_.empty()) return {-1, errno};
    evict_least_recent();
  }
  // Another run that holds the lock is writing to the file; the first write-out, which waits for
  // the lock, drops the 0x1A then. An empty file, such as one this open created, has none.
  if (first_open && opened.regular && !opened.empty && lock_file_at_once(opened.fd)) {
    settle_end(opened.fd, regular_size(opened.fd));
    unlock_file(opened.fd);
  }
  if (first_open && opened.regular && opened.empty) file.began_empty();
  descriptor.fd = UniqueFd(opened.fd);
  descriptor.regular = opened.regular;
  descriptor.now = opened.identity;
  // Opened again, the name may lead to a new file (the old one renamed by a rotation): the
  // records name the file each write-out goes to, and its end is looked at before the first.
  if (!first_open && opened.identity != descriptor.identity) {
    const int handle = static_cast<int>(&file - files_.data());
    if (const auto known = by_identity_.find(descriptor.identity);
        known != by_identity_.end() && known->second == handle) {
      by_identity_.erase(known);
    }
    if (opened.identity != FileIdentity{}) by_identity_.try_emplace(opened.identity, handle);
    file.written_to(OutputFile::kUnknownEnd);
  }
  descriptor.identity = opened.identity;
  if (!file.pinned()) join_open_set(static_cast<int>(&file - files_.data()));
  return {opened.fd};
}

bool FileTable::still_named(int handle) const {
  const OutputFile& file = (*this)[handle];
  struct stat st {};
  if (::stat(file.name().c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return FileIdentity{st.st_dev, st.st_ino} == file.descriptor.identity;
}

void FileTable::join_open_set(int handle) {
  (*this)[handle].descriptor.open_at = open_.size();
  open_.push_back(handle);
}

// Its place goes to the last one there, so that leaving costs the same however many are open.
void FileTable::leave_open_set(int handle) {
  const int moved = open_.back();
  const std::size_t at = (*this)[handle].descriptor.open_at;
  open_[at] = moved;
  (*this)[moved].descriptor.open_at = at;
  open_.pop_back();
}

// Its waiting bytes stay where they are: they need a descriptor only when they are written out.
// The least recent eighth goes at once, so that a log whose tasks outnumber the descriptors pays
// a look over the set once per many opens, not at each.
void FileTable::evict_least_recent() {
  std::vector<int> oldest = open_;
  const auto end =
      oldest.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(oldest.size() / 8, 1));
  std::nth_element(oldest.begin(), end - 1, oldest.end(), [this](int a, int b) {
    return (*this)[a].descriptor.last_use < (*this)[b].descriptor.last_use;
  });
  for (auto handle = oldest.begin(); handle != end; ++handle) {
    if (const Errno error = close(*handle); error != 0)
      eviction_failures_.push_back({*handle, error});
  }
}

Errno FileTable::close(int handle) {
  OutputFile& file = (*this)[handle];
  assert(!file.in_write_out() && "no descriptor closes while its write-out is in flight");
  if (file.descriptor.fd.get() < 0) return 0;
  if (!file.pinned()) leave_open_set(handle);
  const bool failed = calls_.close(file.descriptor.fd.release()) != 0 && errno != EINTR;
  return failed ? errno : 0;
}

}  // namespace vorpalog
