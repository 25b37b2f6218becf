#include "io/output/pool_shape.h"

#include <algorithm>
#include <bit>

namespace vorpalog {
namespace {

// For a few hundred files, 192 KiB a file, 2 to 16 MiB: half of it is written on the second
// thread while the other half fills. Every write-out costs a lock, a look at the file's size, the
// write and an unlock, whatever its size, so each file's half is made large: 64 KiB a file took a
// third more system calls than the bytes needed (a write-out of 40 KiB on average over 20 files)
// and a tenth more processor time; 8 MiB in all for 200 files made twice the write-outs of
// 16 MiB and 8% more processor time. For more, 8 MiB and 2 KiB a file up to 32 MiB, and 512 bytes a
// file past that, so that a log spread over thousands of tasks still gathers several lines per file
// between two write-outs (each costs its system calls, and with --resume its record, whatever it
// carries: 512 bytes a file made twice as many for 10,000 tasks); chunks are then cut so that every
// file can hold four, as a file's last chunk is half full on average.
constexpr std::size_t kFewFiles = 256;
constexpr std::size_t kLeastPoolBytes = 2 << 20;
constexpr std::size_t kPoolBytes = 8 << 20;
constexpr std::size_t kFewFilesMostBytes = 16 << 20;
constexpr std::size_t kPoolBytesPerFile = 2048;
constexpr std::size_t kManyFilesPoolBytes = 32 << 20;
constexpr std::size_t kLeastPoolBytesPerFile = 512;
static_assert(kMostPerPut <= kLeastPoolBytes / 2, "a put must fit an emptied pool");

}  // namespace

PoolShape pool_shape(std::size_t files) {
  files = std::max<std::size_t>(files, 1);
  if (files <= kFewFiles) {
    const std::size_t bytes =
        std::clamp<std::size_t>(files * (192 << 10), kLeastPoolBytes, kFewFilesMostBytes);
    return {bytes, std::clamp(std::bit_floor(bytes / (2 * files)), kLeastChunkBehind, kChunkBytes)};
  }
  const std::size_t bytes =
      std::max(std::min(kPoolBytes + kPoolBytesPerFile * files, kManyFilesPoolBytes),
               kPoolBytes + kLeastPoolBytesPerFile * files);
  return {bytes, std::clamp(std::bit_floor(bytes / (4 * files)), kSmallestChunk, kChunkBytes)};
}

bool keeps_shape(const ChunkPool& pool, std::size_t files) {
  const PoolShape shape = pool_shape(files);
  return shape.chunk_bytes == pool.chunk_bytes() && !worth_growing(pool.bytes(), shape.bytes);
}

}  // namespace vorpalog
