#include "io/state/state_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "io/sys/file_time.h"
#include "io/sys/folder_of.h"
#include "io/sys/write_all.h"

namespace vorpalog {
StateStore::StateStore(std::string name, FileCalls& calls)
    : name_(std::move(name)), path_(name_), calls_(calls) {
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(name_.c_str(), nullptr),
                                                        std::free);
  struct stat st {};
  if (resolved && ::lstat(name_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) path_ = resolved.get();
}

std::optional<std::chrono::system_clock::time_point> StateStore::written_at() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return modified_at(st);
}

Errno StateStore::lock() {
  folder_ = UniqueFd(::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_.get() < 0) return errno;
  while (::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  // No state yet is no fault, and a state that cannot be appended to is told by read() and by
  // the first append, which tries again: the lock only needs the descriptor's number held.
  (void)hold_descriptor();
  return appending_.get() >= 0 ? 0 : errno;
}

// The run's files may take every descriptor left: the one that appends the records and writes
// the next state is taken with the lock. Open on the state when it can be; else a stand-in
// keeps the number, and the reason comes back.
Errno StateStore::hold_descriptor() {
  appending_.reset();
  // Without blocking: a FIFO planted in its place must not hold the run here; nor through a
  // link put in place of the file since the store found where its name leads.
  appending_ =
      UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  Errno why = appending_.get() >= 0 ? 0 : errno;
  struct stat st {};
  if (why == 0 && ::fstat(appending_.get(), &st) != 0) why = errno;
  if (why == 0 && !S_ISREG(st.st_mode)) why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  appends_to_state_ = why == 0;
  if (appends_to_state_) return 0;
  appending_ = UniqueFd(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
  return why;
}

StateRead StateStore::read(std::uint64_t max_bytes) const {
  StateRead found;
  // O_NONBLOCK: the open of a FIFO would wait for a writer. O_NOFOLLOW: path_ is where the
  // state's name led when the run began; a link there now is not the operator's.
  const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0) {
    found.found = StateRead::Found::failed;
    found.error = errno;
    if (found.error == ELOOP && ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The operator's own link, left as it is when it led nowhere: told as a missing file, which
      // the caller tells from a missing state by dangling_link().
      if (dangling_link()) {
        found.error = ENOENT;
      } else {
        found.found = StateRead::Found::not_a_file;
        found.type = S_IFLNK;
      }
    }
    return found;
  }
  if (::fstat(fd.get(), &st) != 0) {
    found.found = StateRead::Found::failed;
    found.error = errno;
    return found;
  }
  if (!S_ISREG(st.st_mode)) {
    found.found = StateRead::Found::not_a_file;
    found.type = st.st_mode & S_IFMT;
    return found;
  }
  // Of one too big only the head is read, to tell what it is. One that grows while it is read is
  // held to the same bound: no more than a byte past it is read.
  const bool too_big = static_cast<std::uint64_t>(st.st_size) > max_bytes;
  const std::uint64_t limit = too_big ? StateRead::kHeadBytes : max_bytes + 1;
  char block[65536];
  while (found.bytes.size() < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, limit - found.bytes.size()));
    const ssize_t got = ::read(fd.get(), block, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      found.found = StateRead::Found::failed;
      found.error = errno;
      found.bytes.clear();
      return found;
    }
    if (got == 0) break;
    found.bytes.append(block, static_cast<std::size_t>(got));
  }
  if (too_big || found.bytes.size() > max_bytes) {
    found.found = StateRead::Found::too_big;
    found.bytes.resize(std::min(found.bytes.size(), StateRead::kHeadBytes));
  }
  return found;
}

Errno StateStore::replace(std::string_view bytes) {
  const std::string beside = path_ + ".new";
  // The records go with the old state; its descriptor writes the new one, and then appends to it.
  appending_.reset();
  // A fresh file, never one that a link planted under this name leads to.
  Errno error = ::unlink(beside.c_str()) != 0 && errno != ENOENT ? errno : 0;
  UniqueFd fd;
  if (error == 0) {
    fd = UniqueFd(::open(beside.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) error = errno;
  }
  if (error == 0) error = write_all(fd.get(), bytes.data(), bytes.size());
  if (error == 0 && calls_.sync(fd.get(), false) != 0) error = errno;
  if (error == 0 && ::rename(beside.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    if (fd.get() >= 0) ::unlink(beside.c_str());
    fd.reset();
    // The old state, whose records the next ones follow. The replace's error is the one the
    // caller hears; should the old state not open either, the next append tries again and
    // reports that.
    (void)hold_descriptor();
    return error;
  }
  appending_ = std::move(fd);
  appends_to_state_ = true;
  // A folder whose sync fails may, after a crash of the machine, still name the old state: the
  // run can then at worst write lines again, as after any crash. Told as a failure, the run would
  // go on as if the old state were in place, and note what it writes under the wrong state.
  (void)::fsync(folder_.get());
  return 0;
}

bool StateStore::dangling_link() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path_.c_str(), &st) != 0;
}

Errno StateStore::append(std::string_view record) {
  if (!appends_to_state_) {
    if (const Errno error = hold_descriptor(); error != 0) return error;
  }
  return write_all(appending_.get(), record.data(), record.size());
}

}  // namespace vorpalog
