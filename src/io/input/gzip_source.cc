/*
 * Turns a gzip file into its plain bytes through zlib, one compressed block at a time. A read
 * refills the input block by pread at its own offset, so the descriptor's position neither matters
 * nor moves, and inflates until some output appears. The zlib state and unused input last between
 * calls, so a skip just reads and drops bytes, leaving the next read at the wanted one. Damaged
 * data makes every later non-empty read fail.
 */
#include "io/input/gzip_source.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace vorpalog {

bool is_gzip(int fd) {
  unsigned char magic[2];
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

struct GzipSource::Stream {
  // Zeroed, so zlib uses its default allocators and the first read finds no input left over.
  z_stream z{};
  unsigned char in[64 * 1024];
  bool member_open = false;
};

GzipSource::GzipSource(int fd) : fd_(fd), stream_(std::make_unique<Stream>()) {
  // 16 + the window's bits: a gzip header and trailer around the deflated data.
  initialised_ = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
  failed_ = !initialised_;
}

GzipSource::~GzipSource() {
  if (initialised_) inflateEnd(&stream_->z);
}

ssize_t GzipSource::read(char* into, std::size_t bytes) {
  if (bytes == 0) return 0;  // inflate could make no progress, ever
  if (failed_) {
    errno = EIO;
    return -1;
  }
  z_stream& z = stream_->z;
  z.next_out = reinterpret_cast<unsigned char*>(into);
  const auto want = static_cast<uInt>(std::min<std::size_t>(bytes, 1u << 30));
  z.avail_out = want;
  while (!ended_ && z.avail_out == want) {
    if (z.avail_in == 0) {
      ssize_t got;
      do {
        got = ::pread(fd_, stream_->in, sizeof stream_->in, static_cast<off_t>(read_at_));
      } while (got < 0 && errno == EINTR);
      // Not marked as failed: read_at_ has not moved, so a later call tries the same block again.
      if (got < 0) return -1;
      if (got == 0) {
        // The file ends between members: its end. Inside one: bytes are missing.
        if (stream_->member_open) {
          failed_ = true;
          errno = EIO;
          return -1;
        }
        ended_ = true;
        break;
      }
      read_at_ += static_cast<std::uint64_t>(got);
      z.next_in = stream_->in;
      z.avail_in = static_cast<uInt>(got);
    }
    stream_->member_open = true;
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      // Another member may follow, as `cat a.gz b.gz` makes.
      stream_->member_open = false;
      // The reset leaves next_in and avail_in alone, so input already read past this member begins
      // the next.
      if (inflateReset(&z) != Z_OK) failed_ = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      failed_ = true;
      errno = EIO;
      return -1;
    }
  }
  return static_cast<ssize_t>(want - z.avail_out);
}

bool GzipSource::skip(std::uint64_t bytes) {
  char block[64 * 1024];
  while (bytes > 0) {
    // Reads may come short: for 100000 bytes the first asks for 65536, the next for whatever is
    // still left.
    const ssize_t got =
        read(block, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof block)));
    if (got <= 0) return false;
    bytes -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace vorpalog
