#include "io/input/growing_log.h"

#include <dirent.h>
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

#include "io/sys/file_offset.h"
#include "io/sys/file_time.h"

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace vorpalog {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string folder_of(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);
}

std::string base_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Whether `name` is the log's name `base` with a suffix rotation gives it.
bool rotated_name(std::string_view name, std::string_view base) {
  return name.size() > base.size() + 1 && name.starts_with(base) &&
         std::string_view(".-_").find(name[base.size()]) != std::string_view::npos;
}

}  // namespace

Result<GrowingLog> GrowingLog::open(const std::string& name, const std::string& rotated_in,
                                    bool followed) {
  GrowingLog log;
  log.followed_ = followed;
  log.name_ = name;
  log.path_ = name;
  log.rotated_in_ = log.rotated_in_path_ = rotated_in;
  if (!name.starts_with('/') || (!rotated_in.empty() && !rotated_in.starts_with('/'))) {
    const std::unique_ptr<char, void (*)(void*)> here(::getcwd(nullptr, 0), std::free);
    if (!here) return {{}, errno};
    if (!name.starts_with('/')) log.path_ = std::string(here.get()) + "/" + name;
    if (!rotated_in.empty() && !rotated_in.starts_with('/'))
      log.rotated_in_path_ = std::string(here.get()) + "/" + rotated_in;
  }
  log.fd_ = UniqueFd(::open(log.path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (log.fd_.get() < 0 || ::fstat(log.fd_.get(), &st) != 0) return {{}, errno};
  if (!S_ISREG(st.st_mode)) return {{}, EINVAL};
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(log.path_.c_str(), nullptr),
                                                        std::free);
  if (resolved && log.path_ != resolved.get()) log.resolved_ = resolved.get();
  log.watch();
  return {std::move(log)};
}

Result<GrowingLog> GrowingLog::open_once_there(const std::string& name,
                                               const std::string& rotated_in, const Stop& stop) {
  const std::string folder = name.find('/') == std::string::npos ? "." : folder_of(name);
  for (;;) {
    Result<GrowingLog> opened = open(name, rotated_in);
    if (opened.ok() || opened.error != ENOENT) return opened;
    // Where the system tells of new files in the folder, the log is read as soon as it comes; a
    // folder that is not there yet either, or a network file system, gets a look every second.
    UniqueFd changes;
#ifdef __linux__
    changes = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (changes.get() >= 0 &&
        ::inotify_add_watch(changes.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      changes.reset();
    }
    // Created between the failed open and the watch: not to be waited a second for.
    if (changes.get() >= 0) {
      opened = open(name, rotated_in);
      if (opened.ok() || opened.error != ENOENT) return opened;
    }
#endif
    if (wait_for(changes.get(), POLLIN, 1000, stop) == Wait::stopped) return {{}, EINTR};
  }
}

std::uint64_t GrowingLog::size() const {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

LogFile GrowingLog::file() const {
  LogFile file = describe(UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), name_);
  file.path = path_;
  return file;
}

std::vector<LogFile> GrowingLog::rotated_files(
    std::chrono::system_clock::time_point written_since) const {
  struct Place {
    std::string folder;  // as it is opened
    std::string shown;   // as the console names its files
    std::string base;
    bool any_suffix;
  };
  if (around_listing) around_listing(false);
  std::vector<Place> places{{folder_of(path_), folder_of(name_), base_of(path_), false}};
  if (!resolved_.empty())
    places.push_back({folder_of(resolved_), folder_of(resolved_), base_of(resolved_), false});
  if (!rotated_in_.empty()) {
    const auto in_folder = [](const std::string& folder) {
      return folder.ends_with('/') ? folder : folder + "/";
    };
    places.push_back({in_folder(rotated_in_path_), in_folder(rotated_in_), base_of(path_), true});
  }
  struct stat own {};
  const bool known = ::fstat(fd_.get(), &own) == 0;
  struct stat left_out {};
  const bool leaving_out = !left_out_.empty() && ::stat(left_out_.c_str(), &left_out) == 0;
  std::vector<LogFile> files;
  for (const Place& place : places) {
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(place.folder.c_str()), ::closedir);
    if (!folder) continue;
    while (const struct dirent* entry = ::readdir(folder.get())) {
      const std::string_view name = entry->d_name;
      if (!(place.any_suffix ? name.starts_with(place.base) : rotated_name(name, place.base)))
        continue;
      const std::string path = place.folder + std::string(name);
      // Not opened at all: a folder may hold years of generations, more than descriptors.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || modified_at(st) < written_since) continue;
      LogFile file = describe(UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
                              place.shown + std::string(name));
      if (file.fd.get() < 0) continue;
      file.path = path;
      if (known && file.device == own.st_dev && file.inode == own.st_ino) continue;
      if (leaving_out && file.device == left_out.st_dev && file.inode == left_out.st_ino) continue;
      const bool seen = std::any_of(files.begin(), files.end(),
                                    [&](const LogFile& other) { return other.same_file(file); });
      if (!seen) files.push_back(std::move(file));
    }
  }
  // A compressed file beside the plain one it is made of is still being made (gzip removes the
  // plain one once it is done): the plain one is the generation, the other a part of it.
  std::erase_if(files, [&](const LogFile& file) {
    return file.name.ends_with(".gz") &&
           std::any_of(files.begin(), files.end(), [&](const LogFile& plain) {
             return !plain.gzip && plain.name == file.name.substr(0, file.name.size() - 3);
           });
  });
  if (around_listing) around_listing(true);
  return files;
}

void GrowingLog::adopt(LogFile copy) {
  fd_ = std::move(copy.fd);
  watch();
#ifdef __linux__
  if (changes_.get() >= 0) ::inotify_add_watch(changes_.get(), copy.path.c_str(), IN_MODIFY);
#endif
}

GrowingLog::Change GrowingLog::look(std::uint64_t read_end) const {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return Change::none;
  const std::uint64_t size = file_size(now.st_size);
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
    if (const Change change = look(read_end); change != Change::none) return change;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return Change::none;
    // Inotify may miss a change (a network file system): a look every second at least.
    const int slice = static_cast<int>(std::min<long long>(left, 1000));
    if (wait_for(changes_.get(), POLLIN, slice, stop) == Wait::stopped) return Change::stopped;
    char events[4096];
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
    refused_again_ =
        known && refused_ && refused_->device == named.st_dev && refused_->inode == named.st_ino;
    refused_ = Refused{known ? named.st_dev : 0, known ? named.st_ino : 0,
                       std::chrono::steady_clock::now()};
    return {{}, error};
  }
  refused_.reset();
  if (after_reopen_look) after_reopen_look();
  UniqueFd old = std::exchange(fd_, std::move(fd));
  watch();
  return {std::move(old)};
}

// The file the name leads to now, which is not the log yet: its first bytes end the wait.
void GrowingLog::watch_new_file() const {
#ifdef __linux__
  if (changes_.get() >= 0) ::inotify_add_watch(changes_.get(), path_.c_str(), IN_MODIFY);
#endif
}

// The file's own changes, and those of its folder, where a new file of its name appears.
void GrowingLog::watch() {
#ifdef __linux__
  if (!followed_) return;
  changes_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (changes_.get() < 0) return;
  const std::string folder = path_.substr(0, path_.rfind('/') + 1);
  const bool watched =
      ::inotify_add_watch(changes_.get(), path_.c_str(),
                          IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0 &&
      ::inotify_add_watch(changes_.get(), folder.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) >= 0;
  if (!watched) changes_.reset();
#endif
}

}  // namespace vorpalog
