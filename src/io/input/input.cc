#include "io/input/input.h"

#include "io/input/gzip_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "io/sys/file_offset.h"

namespace vorpalog {
namespace {

// A pipe holds 64 KiB by default, so the writer and this run take turns every 64 KiB, with a
// wake-up on each side. A wider one lets both go on at once (a 200 MiB log through `cat` split
// a quarter faster). A system that refuses, or has no such call, keeps the default.
void widen_pipe([[maybe_unused]] int fd) {
#ifdef F_SETPIPE_SZ
  constexpr int kPipeBytes = 1 << 20;  // what Linux lets any user ask for
  (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
#endif
}

}  // namespace

Result<Input> open_named_input(const std::string& name, const Stop& stop) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer where no stop can reach it.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return {{}, errno};
  if (S_ISDIR(st.st_mode)) return {{}, EISDIR};
  // Linux tells a FIFO whose writer never came from one that has nothing yet only by POLLIN:
  // it reports no hang-up before a writer has come and gone.
  if (S_ISFIFO(st.st_mode) && wait_for(fd.get(), POLLIN, -1, stop) == Wait::stopped) {
    return {{}, EINTR};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {{}, errno};
  InputSource source{fd.get()};
  if (!S_ISREG(st.st_mode)) {
    source.drop_final_sub = true;  // its last byte is known only when it ends
    source.may_block = true;
    if (S_ISFIFO(st.st_mode)) widen_pipe(fd.get());
  } else {
    // The size it has now bounds the run; a 0x1A at its end is left out of that bound.
    char last = 0;
    const bool sub = st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
                     last == kEndOfFileMark;
    source.limit = file_size(st.st_size) - (sub ? 1 : 0);
    source.sub_after_limit = sub;
  }
  return {Input{std::move(fd), source}};
}

CheckedReads::CheckedReads(int fd, std::uint64_t from) : fd_(fd), at_(from), from_(from) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(from, kSampleBytes));
  // Bytes that cannot be read back are no proof that the file is still the one read: the first
  // read is refused.
  if (pread_at(fd, sample_.data(), want, from - want) == static_cast<ssize_t>(want)) {
    sample_bytes_ = want;
  } else {
    refused_ = true;
  }
  // Held up before its first read while the log was copied and truncated and written anew, a
  // reading from the start would take the new log for the one it began in, and every later read
  // would agree with it.
  const ssize_t ahead = pread_at(fd, ahead_.data(), kSampleBytes, from);
  ahead_bytes_ = ahead > 0 ? static_cast<std::size_t>(ahead) : 0;
  // A final 0x1A is the writer's end-of-file mark, which it takes off before it appends.
  if (ahead_bytes_ > 0 && ahead_[ahead_bytes_ - 1] == kEndOfFileMark) --ahead_bytes_;
}

bool CheckedReads::agrees_with_ahead(const char* read, std::size_t bytes) const {
  const std::uint64_t into = at_ - from_;
  if (into >= ahead_bytes_) return true;
  const std::size_t compared = std::min(bytes, ahead_bytes_ - static_cast<std::size_t>(into));
  return std::memcmp(read, ahead_.data() + into, compared) == 0;
}

// A final 0x1A is the writer's end-of-file mark, which it takes off before it appends: the file
// is still the one read without it.
bool CheckedReads::sample_at(int fd, std::array<char, kSampleBytes>& into) const {
  std::size_t bytes = sample_bytes_;
  if (bytes > 0 && sample_[bytes - 1] == kEndOfFileMark) --bytes;
  if (bytes == 0) return true;
  return pread_at(fd, into.data(), bytes, at_ - sample_bytes_) == static_cast<ssize_t>(bytes) &&
         std::memcmp(into.data(), sample_.data(), bytes) == 0;
}

bool CheckedReads::still_holds_sample() {
  return sample_at(fd_, now_);
}

bool CheckedReads::held_by(int fd) const {
  std::array<char, kSampleBytes> there;
  return sample_at(fd, there);
}

bool CheckedReads::still_holds_last_read() {
  if (!refused_ && !still_holds_sample()) refused_ = true;
  return !refused_;
}

bool CheckedReads::unread_last_byte() {
  if (at_ == 0 || sample_bytes_ == 0) return false;
  const std::optional<off_t> back = file_offset(at_ - 1);
  if (!back || ::lseek(fd_, *back, SEEK_SET) < 0) return false;
  --at_;
  --sample_bytes_;
  return true;
}

ssize_t CheckedReads::read(char* into, std::size_t bytes) {
  if (refused_) return 0;
  const ssize_t got = ::read(fd_, into, bytes);
  if (got <= 0) return got;
  if (!still_holds_sample() || !agrees_with_ahead(into, static_cast<std::size_t>(got))) {
    refused_ = true;
    return 0;
  }
  const auto size = static_cast<std::size_t>(got);
  if (size >= kSampleBytes) {
    std::memcpy(sample_.data(), into + size - kSampleBytes, kSampleBytes);
    sample_bytes_ = kSampleBytes;
  } else {
    const std::size_t keep = std::min(sample_bytes_, kSampleBytes - size);
    std::memmove(sample_.data(), sample_.data() + sample_bytes_ - keep, keep);
    std::memcpy(sample_.data() + keep, into, size);
    sample_bytes_ = keep + size;
  }
  at_ += size;
  return got;
}

InputSource file_source(int fd, std::uint64_t from) {
  InputSource source{fd};
  source.start = from;
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? file_size(st.st_size) : 0;
  char last = 0;
  const bool sub = size > from && pread_at(fd, &last, 1, size - 1) == 1 && last == kEndOfFileMark;
  source.limit = size > from ? size - from - (sub ? 1 : 0) : 0;
  source.sub_after_limit = sub;
  // A mark past what off_t holds is beyond the file, which cannot grow to it: nothing is read.
  if (const std::optional<off_t> at = file_offset(from)) ::lseek(fd, *at, SEEK_SET);
  return source;
}

std::optional<InputSource> gzip_source(GzipSource& gzip, int fd, std::uint64_t from) {
  if (!gzip.skip(from)) return std::nullopt;
  InputSource source{fd};
  source.through = &gzip;
  source.start = from;
  source.drop_final_sub = true;  // its size is known only at its end
  return source;
}

Input standard_input() {
  Input input{UniqueFd(), InputSource{STDIN_FILENO}};
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0) input.source.limit = at < st.st_size ? st.st_size - at : 0;
  } else {
    input.source.may_block = true;
    if (S_ISFIFO(st.st_mode)) widen_pipe(STDIN_FILENO);
  }
  return input;
}

}  // namespace vorpalog
