/*
 * Identifies what a log generation holds by its content, so that a plain file, its copy and its
 * compressed form can be compared. A file first goes through describe(), which keeps the
 * descriptor only of a regular file and tells whether it is compressed. Bytes then gives every
 * comparison the same view of plain and inflated content. A mark taken at a reading position joins
 * two hashes, of the first bytes and of those just before the position, and is later checked
 * against a candidate by the same hashing.
 */
#include "io/input/log_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "io/input/gzip_source.h"
#include "io/sys/file_offset.h"
#include "io/sys/file_time.h"
#include "routing/line.h"

namespace vorpalog {
namespace {

// The bytes a generation holds from `at` on, read in order: a plain file's by pread, a compressed
// one's inflated from its start.
class Bytes {
 public:
  Bytes(const LogFile& file, std::uint64_t at) : fd_(file.fd.get()), at_(at) {
    // Inflated bytes can only be reached from the start, so a late `at` costs inflating all before
    // it. A failed skip is remembered here and comes out as nullopt from read().
    if (file.gzip) {
      gzip_ = std::make_unique<GzipSource>(fd_);
      failed_ = !gzip_->skip(at);
    }
  }
  // Fills `into` as far as the bytes go; fewer at their end, nullopt when a read fails.
  std::optional<std::size_t> read(char* into, std::size_t bytes) {
    if (failed_) return std::nullopt;
    std::size_t done = 0;
    // One read may bring less than asked, so it is repeated until the block is full: callers take
    // a short count as the end of the content.
    while (done < bytes) {
      const ssize_t got =
          gzip_ ? gzip_->read(into + done, bytes - done)
                : ::pread(fd_, into + done, bytes - done, static_cast<off_t>(at_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    at_ += done;
    return done;
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::unique_ptr<GzipSource> gzip_;
  bool failed_ = false;
};

// The hash of `bytes` bytes of `file` from `at`; nullopt when it has fewer.
std::optional<std::uint64_t> hash_range(const LogFile& file, std::uint64_t at,
                                        std::uint64_t bytes) {
  char block[LogMark::kSampleBytes];
  std::uint64_t hash = kHashSeed;
  Bytes from(file, at);
  // With no bytes to hash, nothing is read and the seed is returned, which is the tail of a mark
  // at position 0.
  while (bytes > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof block));
    const std::optional<std::size_t> got = from.read(block, want);
    if (!got || *got < want) return std::nullopt;
    hash = hash_bytes({block, want}, hash);
    bytes -= want;
  }
  return hash;
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::chrono::system_clock::time_point changed_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

}  // namespace

LogFile describe(UniqueFd fd, std::string name) {
  LogFile file;
  file.name = std::move(name);
  struct stat st {};
  // On an early return file.fd stays empty, which is how callers learn that the file is unusable;
  // only the name is set.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return file;
  file.fd = std::move(fd);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.modified = modified_at(st);
  file.changed = changed_at(st);
  file.born = born_at(file.fd.get());
  file.gzip = is_gzip(file.fd.get());
  return file;
}

std::uint64_t size_now(const LogFile& file) {
  return size_of(file.fd.get());
}

bool note_read_to_end(LogFile& file, std::uint64_t read_end) {
  struct stat st {};
  // Size and time come from one fstat, so the time stored belongs to the very length compared with
  // read_end.
  if (file.gzip || ::fstat(file.fd.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != read_end)
    return false;
  file.modified = modified_at(st);
  return true;
}

std::optional<LogMark> mark_of(const LogFile& file, std::uint64_t position) {
  LogMark mark;
  mark.position = position;
  if (file.gzip) {
    char head[LogMark::kSampleBytes];
    // The size on disk says nothing of the inflated length, so the head is read once just to count
    // its bytes.
    const std::optional<std::size_t> got = Bytes(file, 0).read(head, sizeof head);
    if (!got) return std::nullopt;
    mark.head_bytes = *got;
  } else {
    const std::uint64_t size = size_of(file.fd.get());
    mark.head_bytes = std::min(size, LogMark::kSampleBytes);
    // A final 0x1A is the writer's end-of-file mark, which it takes off before it appends: no
    // byte the log keeps.
    char last = 0;
    // Only a file that fits the head sample can have its last byte in it. With 101 bytes, position
    // 100 and a final 0x1A, head_bytes becomes 100; at position 101 that byte was already read as
    // content and stays.
    if (mark.head_bytes == size && size > position &&
        pread_at(file.fd.get(), &last, 1, size - 1) == 1 && last == kEndOfFileMark) {
      --mark.head_bytes;
    }
  }
  // At position 5000 the tail covers bytes 904 to 4999; at position 100, just the first 100.
  const std::uint64_t tail_bytes = std::min(position, LogMark::kSampleBytes);
  const std::optional<std::uint64_t> head = hash_range(file, 0, mark.head_bytes);
  const std::optional<std::uint64_t> tail = hash_range(file, position - tail_bytes, tail_bytes);
  if (!head || !tail) return std::nullopt;
  mark.head = *head;
  mark.tail = *tail;
  return mark;
}

bool holds(const LogFile& file, const LogMark& mark) {
  // A plain file too short for either sample is refused before any hashing.
  if (!file.gzip && size_of(file.fd.get()) < std::max(mark.position, mark.head_bytes)) return false;
  const std::uint64_t tail_bytes = std::min(mark.position, LogMark::kSampleBytes);
  // A range that cannot be read in full gives nullopt, which equals no hash, so the answer is
  // false.
  return hash_range(file, 0, mark.head_bytes) == mark.head &&
         hash_range(file, mark.position - tail_bytes, tail_bytes) == mark.tail;
}

bool goes_on_as(const LogFile& file, const LogFile& copy, std::uint64_t from) {
  Bytes mine(file, from);
  Bytes theirs(copy, from);
  char a[LogMark::kSampleBytes];
  char b[LogMark::kSampleBytes];
  for (;;) {
    const std::optional<std::size_t> copied = theirs.read(b, sizeof b);
    if (!copied) return false;
    if (*copied == 0) return true;
    // The copy sets the pace: `file` may be longer, and a copy with nothing past `from` agrees at
    // once.
    const std::optional<std::size_t> got = mine.read(a, *copied);
    if (!got || *got < *copied || std::memcmp(a, b, *copied) != 0) return false;
  }
}

std::optional<std::uint64_t> content_size(const LogFile& file) {
  if (!file.gzip) return size_now(file);
  Bytes bytes(file, 0);
  char block[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    const std::optional<std::size_t> got = bytes.read(block, sizeof block);
    if (!got) return std::nullopt;
    total += *got;
    // A short block means the end. Content of exactly 131072 bytes takes a third read, which
    // brings 0.
    if (*got < sizeof block) return total;
  }
}

bool ends_at_or_mark(const LogFile& file, std::uint64_t position) {
  // Two bytes are asked for, to tell a lone final 0x1A from one that more content follows.
  char after[2];
  const std::optional<std::size_t> got = Bytes(file, position).read(after, sizeof after);
  return got && (*got == 0 || (*got == 1 && after[0] == kEndOfFileMark));
}

}  // namespace vorpalog
