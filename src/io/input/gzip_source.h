// A generation of the log that rotation compressed with gzip, read as the bytes it holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/input/line_reader.h"

namespace vorpalog {

// Whether the file `fd` begins as a gzip file does.
bool is_gzip(int fd);

// Inflates the gzip file `fd`, not owned, from its start, whatever its position, member after
// member, as gzip -d does. Damaged data fails with EIO; an end before the last member's is one
// too, since the bytes lost there are lines.
class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(int fd);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  ssize_t read(char* into, std::size_t bytes) override;
  // Reads `bytes` bytes and drops them: the stream has no other way to a position. False when
  // it ends or fails before.
  bool skip(std::uint64_t bytes);

 private:
  struct Stream;
  int fd_;
  std::unique_ptr<Stream> stream_;
  std::uint64_t read_at_ = 0;  // of the compressed file
  bool initialised_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace vorpalog
