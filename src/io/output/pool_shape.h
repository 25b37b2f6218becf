// How large the output buffers are, and how they are cut, for a number of files.
#pragma once

#include <cstddef>

#include "io/output/chunk_pool.h"

namespace vorpalog {

// Chunks this large mean a few hundred files at most: half the pool is written on the second
// thread while the other half fills. Smaller ones mean many files, which share descriptors that a
// write-out may close: the files holding the most are written out here, when the pool runs dry.
constexpr std::size_t kLeastChunkBehind = 4096;

// The most one put into a chain may hold, so that it fits the pool once that is emptied,
// whatever its shape: a larger unit waits as a long line does (UnfinishedLine). The line reader
// never hands over a unit this large.
constexpr std::size_t kMostPerPut = (2 << 20) / 2;

struct PoolShape {
  std::size_t bytes;
  std::size_t chunk_bytes;
};

// The shape for `files` open files.
PoolShape pool_shape(std::size_t files);

// Whether `pool` has the chunks and, within an eighth, the size that `files` call for.
bool keeps_shape(const ChunkPool& pool, std::size_t files);

inline bool many_files(const ChunkPool& pool) {
  return pool.chunk_bytes() < kLeastChunkBehind;
}

}  // namespace vorpalog
