// Opening the input: a named file or standard input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "io/input/line_reader.h"
#include "io/sys/result.h"
#include "io/sys/unique_fd.h"

namespace vorpalog {

struct Input {
  UniqueFd owned;  // empty for standard input, which stays open
  InputSource source;
};

// Opens the file `name` exactly as given; a directory cannot be opened. A final 0x1A of the file
// is not delivered. A FIFO that no writer has opened yet is waited for until one does, or until
// `stop` is asked: then it fails with EINTR.
Result<Input> open_named_input(const std::string& name, const Stop& stop);

// Standard input from where it stands; every byte is delivered.
Input standard_input();

class GzipSource;
// The bytes `gzip` inflates from byte `from` on, to their end, a final 0x1A left out; nullopt
// when they end or fail before `from`.
std::optional<InputSource> gzip_source(GzipSource& gzip, int fd, std::uint64_t from);

// The regular file `fd` from byte `from` on, as far as it reaches now, a final 0x1A left out
// unless the input goes on after it; its position is set to `from`.
InputSource file_source(int fd, std::uint64_t from);

// The regular file `fd`, which stands at `from`, read on, each read's bytes handed on only while
// the file still holds the bytes read last (or, first, those before `from`) where they were, and
// only when the bytes after `from` that the file held when the reading began come first. A
// file truncated and written anew past the reading's position before a read gave that read
// another log's bytes; once they are refused, nothing more is read. A truncation between a read
// and its check refuses bytes that were the file's own, which costs a reading again, never a
// line. One pread per read, of a few KiB compared as they are: no hash.
class CheckedReads final : public ByteSource {
 public:
  CheckedReads(int fd, std::uint64_t from);
  ssize_t read(char* into, std::size_t bytes) override;
  bool unread_last_byte() override;
  bool refused() const { return refused_; }
  // Whether the file still holds the bytes read last where they were, looked at now: what was
  // taken of the file since the read that ended there (a mark, a hash) was taken of the file
  // read, not of a log that a copy and truncate put in its place meanwhile. When it does not,
  // nothing more is read.
  bool still_holds_last_read();
  // Whether the regular file `fd` holds the bytes read last where they were here: a copy made of
  // the file since.
  bool held_by(int fd) const;

 private:
  static constexpr std::size_t kSampleBytes = 4096;

  bool still_holds_sample();
  bool sample_at(int fd, std::array<char, kSampleBytes>& into) const;
  bool agrees_with_ahead(const char* read, std::size_t bytes) const;

  int fd_;
  std::uint64_t at_;  // where the next read begins
  // The bytes just before at_, as they were read.
  std::array<char, kSampleBytes> sample_{};
  std::size_t sample_bytes_ = 0;
  std::array<char, kSampleBytes> now_{};
  // The bytes the file held after `from` when the reading began: a first read from the log's
  // start has nothing before it to compare.
  std::uint64_t from_;
  std::array<char, kSampleBytes> ahead_{};
  std::size_t ahead_bytes_ = 0;
  bool refused_ = false;
};

}  // namespace vorpalog
