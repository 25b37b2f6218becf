#include "io/output_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "io/unique_fd.h"
#include "io/write_all.h"

namespace vorpalog {
namespace {

constexpr std::size_t kPoolChunks = 512;  // 8 MiB of buffers at most
constexpr std::size_t kMostOpenTaskLogs = 256;

// A quarter of the descriptor limit, so that the run never competes for the last ones.
std::size_t task_log_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostOpenTaskLogs;
  }
  return std::clamp<std::size_t>(limit.rlim_cur / 4, 1, kMostOpenTaskLogs);
}

// Opens for appending, creating an ordinary file when it is missing. A first open also reads,
// to find a final 0x1A, where the file allows it.
int open_for_append(const char* name, bool first_open) {
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC;
  const int fd = ::open(name, (first_open ? O_RDWR : O_WRONLY) | kFlags, 0666);
  if (fd >= 0 || !first_open || errno != EACCES) return fd;
  return ::open(name, O_WRONLY | kFlags, 0666);
}

// The text convention drops a 0x1A that ends a file before anything is appended to it.
void drop_final_sub(int fd) {
  struct stat st {};
  char last = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\x1A') {
    (void)::ftruncate(fd, st.st_size - 1);
  }
}

// Cuts the last `bytes` bytes off the regular file `name`.
void cut_tail(const std::string& name, std::uint64_t bytes) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) < bytes) return;
  (void)::truncate(name.c_str(), st.st_size - static_cast<off_t>(bytes));
}

}  // namespace

OutputFiles::OutputFiles(Console& console)
    : console_(console), pool_(kPoolChunks), iov_(kPoolChunks), max_open_(task_log_descriptors()) {}

OutputFiles::~OutputFiles() {
  write_out_all();
  for (File& file : files_) {
    if (file.fd >= 0) ::close(file.fd);
  }
}

int OutputFiles::open_main_log(const std::string& name) {
  main_ = add_file(name, true);
  return main_;
}

int OutputFiles::open_task_log(TaskKind kind, std::int32_t slot) {
  return add_file(task_log_name(kind, slot), false);
}

int OutputFiles::add_file(std::string name, bool pinned) {
  File file;
  file.name = std::move(name);
  file.pinned = pinned;
  files_.push_back(std::move(file));
  const int log = static_cast<int>(files_.size() - 1);
  if (descriptor(log, true) >= 0) return log;
  const int error = errno;
  files_.pop_back();
  errno = error;
  return -1;
}

// The file's descriptor, opened when it has none. The first open of a file in the run also
// drops its final 0x1A; later opens only follow an eviction.
int OutputFiles::descriptor(int log, bool first_open) {
  File& file = files_[log];
  file.last_use = ++clock_;
  if (file.fd >= 0) return file.fd;
  if (!file.pinned && open_.size() >= max_open_) evict_least_recent();
  int fd;
  while ((fd = open_for_append(file.name.c_str(), first_open)) < 0) {
    if ((errno != EMFILE && errno != ENFILE) || open_.empty()) return -1;
    evict_least_recent();
  }
  if (first_open) drop_final_sub(fd);
  file.fd = fd;
  if (!file.pinned) open_.push_back(log);
  return fd;
}

void OutputFiles::evict_least_recent() {
  const auto oldest = std::min_element(open_.begin(), open_.end(), [this](int a, int b) {
    return files_[a].last_use < files_[b].last_use;
  });
  // Its waiting bytes stay in the pool: they need a descriptor only when they are written out.
  close_descriptor(*oldest);
}

// A close can report a write the system had deferred: that is a failed write too.
void OutputFiles::close_descriptor(int log) {
  File& file = files_[log];
  if (file.fd < 0) return;
  if (::close(std::exchange(file.fd, -1)) != 0 && errno != EINTR) fail(log, errno);
  std::erase(open_, log);
}

void OutputFiles::fail(int log, int error) {
  any_failed_ = true;
  File& file = files_[log];
  if (file.failed) return;
  file.failed = true;
  new_failures_.push_back({file.name, error});
}

// The main log takes over the bytes of a failed task log's write, after what it holds.
void OutputFiles::hand_to_main_log(Chunk* chain) {
  if (chain == nullptr) return;
  if (main_ < 0) {
    pool_.give(chain);
    return;
  }
  File& main = files_[main_];
  if (main.head == nullptr) {
    main.head = chain;
    waiting_.push_back(main_);
  } else {
    main.tail->used = static_cast<std::size_t>(main.cursor - main.tail->data);
    main.tail->next = chain;
  }
  while (chain->next != nullptr)
    chain = chain->next;
  main.tail = chain;
  main.cursor = chain->data + chain->used;
  main.limit = chain->data + kChunkBytes;
}

void OutputFiles::append(int log, std::string_view bytes, bool line_break) {
  if (files_[log].failed && (log = stand_in(log, line_break)) < 0) return;
  File& file = files_[log];
  const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
  const auto room = static_cast<std::size_t>(file.limit - file.cursor);
  if (size <= room) {  // most lines: straight into the file's last chunk
    std::memcpy(file.cursor, bytes.data(), bytes.size());
    if (line_break) {
      std::memcpy(file.cursor + bytes.size(), kFileLineBreak.data(), kFileLineBreak.size());
    }
    file.cursor += size;
    note_unit(file, bytes.size(), line_break);
    return;
  }
  append_in_new_chunks(log, bytes, line_break);
}

// Kept apart from append, so that the common case stays a short function.
void OutputFiles::append_in_new_chunks(int log, std::string_view bytes, bool line_break) {
  const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
  const auto room = static_cast<std::size_t>(files_[log].limit - files_[log].cursor);
  const std::size_t chunks = (size - room + kChunkBytes - 1) / kChunkBytes;
  if (chunks > pool_.capacity()) {
    write_unit_directly(log, bytes, line_break);
    return;
  }
  if (chunks > pool_.available()) {
    write_out_all();
    // That may have been this file's failed write.
    if (files_[log].failed && (log = stand_in(log, line_break)) < 0) return;
  }
  put(log, bytes);
  if (line_break) put(log, kFileLineBreak);
  note_unit(files_[log], bytes.size(), line_break);
}

void OutputFiles::put(int log, std::string_view bytes) {
  File& file = files_[log];
  while (!bytes.empty()) {
    if (file.cursor == file.limit) {
      Chunk* chunk = pool_.take();
      if (file.tail == nullptr) {
        file.head = chunk;
        waiting_.push_back(log);
      } else {
        file.tail->used = kChunkBytes;
        file.tail->next = chunk;
      }
      file.tail = chunk;
      file.cursor = chunk->data;
      file.limit = chunk->data + kChunkBytes;
    }
    const std::size_t n =
        std::min(bytes.size(), static_cast<std::size_t>(file.limit - file.cursor));
    std::memcpy(file.cursor, bytes.data(), n);
    file.cursor += n;
    bytes.remove_prefix(n);
  }
}

// A unit larger than the whole pool; the line reader never hands one over.
void OutputFiles::write_unit_directly(int log, std::string_view bytes, bool line_break) {
  write_out_all();
  const int fd = descriptor(log, false);
  std::array<iovec, 2> iov{{{const_cast<char*>(bytes.data()), bytes.size()},
                            {const_cast<char*>(kFileLineBreak.data()), kFileLineBreak.size()}}};
  const int error = fd < 0 ? errno : append_or_undo(fd, iov.data(), line_break ? 2 : 1);
  if (error == 0) {
    note_unit(files_[log], bytes.size(), line_break);
    mark_written(files_[log]);
    return;
  }
  fail(log, error);
  if (log != main_) {
    close_descriptor(log);
    hand_over(log, nullptr);
    append(log, bytes, line_break);  // now goes to the main log
  }
}

// The whole chain goes in one call, so the kernel only ever gets whole lines.
void OutputFiles::write_out(int log) {
  File& file = files_[log];
  if (file.head == nullptr) return;
  file.tail->used = static_cast<std::size_t>(file.cursor - file.tail->data);
  Chunk* const chain = std::exchange(file.head, nullptr);
  file.tail = nullptr;
  file.cursor = file.limit = nullptr;
  if (file.failed && log != main_) {  // its close failed while these bytes waited
    hand_over(log, chain);
    return;
  }
  const int fd = descriptor(log, false);
  int count = 0;
  for (Chunk* chunk = chain; chunk != nullptr; chunk = chunk->next)
    iov_[count++] = {chunk->data, chunk->used};
  const int error = fd < 0 ? errno : append_or_undo(fd, iov_.data(), count);
  if (error == 0) {
    pool_.give(chain);
    mark_written(file);
    return;
  }
  fail(log, error);
  if (log != main_) {
    close_descriptor(log);
    hand_over(log, chain);
    return;
  }
  // The main log has no stand-in: these lines are lost, and so is a line whose start the file
  // holds and whose rest was among them or is still to come.
  pool_.give(chain);
  cut_tail(file.name, std::exchange(file.torn_written, 0));
  file.open_line_written = 0;
  file.skipping_line = std::exchange(file.open_line, 0) > 0;
}

// Where the lines for a failed file go: the main log for a task log, the file itself for the
// main log; -1 when they are to be dropped: the rest of a line whose start was lost, or any line
// when there is no main log.
int OutputFiles::stand_in(int log, bool line_break) {
  if (log != main_) log = main_;
  if (log < 0) return -1;
  File& file = files_[log];
  if (!file.skipping_line) return log;
  if (line_break) file.skipping_line = false;
  return -1;
}

// A failed task log's waiting bytes go to the main log after what that holds, and so does the
// start of a line the task log holds whose rest is among them: copied, then cut off the task log,
// so that the line stays whole in one file. A main log that cannot take that start loses the
// line, and the waiting bytes with it.
void OutputFiles::hand_over(int log, Chunk* chain) {
  File& file = files_[log];
  const std::uint64_t torn = std::exchange(file.torn_written, 0);
  const bool torn_line_open = std::exchange(file.open_line_written, 0) > 0;
  const std::uint64_t open = std::exchange(file.open_line, 0);
  if (main_ < 0) {
    pool_.give(chain);
    return;
  }
  if (torn > 0) {
    write_out(main_);  // what the main log holds comes before the line
    const bool copied = copy_tail_to_main_log(file.name, torn);
    cut_tail(file.name, torn);
    if (!copied) {
      pool_.give(chain);
      files_[main_].skipping_line = open > 0;
      return;
    }
    files_[main_].torn_written = torn;
    files_[main_].open_line_written = torn_line_open ? torn : 0;
  }
  files_[main_].open_line = open;
  hand_to_main_log(chain);
}

// A failing task log hands its bytes to the main log, which may join the list while it is
// being worked through.
void OutputFiles::write_out_all() {
  for (std::size_t i = 0; i < waiting_.size(); ++i)
    write_out(waiting_[i]);
  waiting_.clear();
}

// Appends the last `bytes` bytes of the file `name` to the main log, whole or not at all.
bool OutputFiles::copy_tail_to_main_log(const std::string& name, std::uint64_t bytes) {
  const UniqueFd from(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  const int to = descriptor(main_, false);
  struct stat source {};
  struct stat before {};
  if (from.get() < 0 || to < 0 || ::fstat(from.get(), &source) != 0 || ::fstat(to, &before) != 0) {
    fail(main_, errno);
    return false;
  }
  std::array<char, 16 * 1024> block;
  for (off_t at = source.st_size - static_cast<off_t>(bytes); at < source.st_size;) {
    const ssize_t got = ::pread(from.get(), block.data(), block.size(), at);
    const int error = got < 0    ? errno
                      : got == 0 ? EIO  // the file is shorter than what it was known to hold
                                 : write_all(to, block.data(), static_cast<std::size_t>(got));
    if (error != 0) {
      if (S_ISREG(before.st_mode)) (void)::ftruncate(to, before.st_size);
      fail(main_, error);
      return false;
    }
    at += got;
  }
  return true;
}

void OutputFiles::drop_unfinished_line() {
  for (File& file : files_) {
    if (file.open_line == 0) continue;
    const std::uint64_t written = std::exchange(file.open_line_written, 0);
    drop_waiting_tail(file, std::exchange(file.open_line, 0) - written);
    if (written == 0) continue;
    cut_tail(file.name, written);
    file.torn_written = 0;
  }
}

// Removes the last `bytes` waiting bytes of the file.
void OutputFiles::drop_waiting_tail(File& file, std::uint64_t bytes) {
  if (file.head == nullptr || bytes == 0) return;
  file.tail->used = static_cast<std::size_t>(file.cursor - file.tail->data);
  std::uint64_t keep = 0;
  for (const Chunk* chunk = file.head; chunk != nullptr; chunk = chunk->next)
    keep += chunk->used;
  keep -= bytes;
  if (keep == 0) {
    pool_.give(std::exchange(file.head, nullptr));
    file.tail = nullptr;
    file.cursor = file.limit = nullptr;
    return;
  }
  Chunk* last = file.head;
  for (; keep > last->used; last = last->next)
    keep -= last->used;
  last->used = static_cast<std::size_t>(keep);
  pool_.give(std::exchange(last->next, nullptr));
  file.tail = last;
  file.cursor = last->data + keep;
  file.limit = last->data + kChunkBytes;
}

void OutputFiles::close_task_logs() {
  write_out_all();
  while (!open_.empty())
    close_descriptor(open_.back());
}

void OutputFiles::close(int log) {
  write_out_all();
  close_descriptor(log);
}

}  // namespace vorpalog
