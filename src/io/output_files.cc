#include "io/output_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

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

}  // namespace

OutputFiles::OutputFiles(Console& console)
    : console_(console), pool_(kPoolChunks), max_open_(task_log_descriptors()) {}

OutputFiles::~OutputFiles() {
  write_out_all();
  for (File& file : files_) {
    if (file.fd >= 0) ::close(file.fd);
  }
}

int OutputFiles::open_main_log(const std::string& name) {
  return add_file(name, true);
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
  File& file = files_[*oldest];
  ::close(file.fd);
  file.fd = -1;
  *oldest = open_.back();
  open_.pop_back();
}

void OutputFiles::append(int log, std::string_view bytes, bool line_break) {
  File& file = files_[log];
  const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
  const auto room = static_cast<std::size_t>(file.limit - file.cursor);
  if (size <= room) {  // most lines: straight into the file's last chunk
    std::memcpy(file.cursor, bytes.data(), bytes.size());
    if (line_break) {
      std::memcpy(file.cursor + bytes.size(), kFileLineBreak.data(), kFileLineBreak.size());
    }
    file.cursor += size;
    return;
  }
  const std::size_t chunks = (size - room + kChunkBytes - 1) / kChunkBytes;
  if (chunks > pool_.capacity()) {
    write_unit_directly(log, bytes, line_break);
    return;
  }
  if (chunks > pool_.available()) write_out_all();
  put(log, bytes);
  if (line_break) put(log, kFileLineBreak);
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
  if (fd < 0) return;
  std::array<iovec, 2> iov{{{const_cast<char*>(bytes.data()), bytes.size()},
                            {const_cast<char*>(kFileLineBreak.data()), kFileLineBreak.size()}}};
  writev_all(fd, iov.data(), line_break ? 2 : 1);
}

void OutputFiles::write_out(int log) {
  File& file = files_[log];
  if (file.head == nullptr) return;
  file.tail->used = static_cast<std::size_t>(file.cursor - file.tail->data);
  const int fd = descriptor(log, false);
  std::array<iovec, 64> iov;
  for (Chunk* chunk = file.head; fd >= 0 && chunk != nullptr;) {
    int count = 0;
    for (; chunk != nullptr && count < static_cast<int>(iov.size()); chunk = chunk->next) {
      iov[count++] = {chunk->data, chunk->used};
    }
    if (writev_all(fd, iov.data(), count) != 0) break;
  }
  pool_.give(file.head);
  file.head = file.tail = nullptr;
  file.cursor = file.limit = nullptr;
}

void OutputFiles::write_out_all() {
  for (const int log : waiting_)
    write_out(log);
  waiting_.clear();
}

void OutputFiles::close_task_logs() {
  write_out_all();
  for (const int log : open_) {
    ::close(files_[log].fd);
    files_[log].fd = -1;
  }
  open_.clear();
}

void OutputFiles::close(int log) {
  write_out_all();
  File& file = files_[log];
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  std::erase(open_, log);
}

}  // namespace vorpalog
