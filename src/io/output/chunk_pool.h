// The output buffer memory shared by all output files.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <new>

namespace vorpalog {

// The most a chunk holds, and the least: chunks shrink as a log spreads over more files, so that
// each file still gathers many lines between two write-outs.
constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::size_t kSmallestChunk = 256;

// Memory is allocated anew only to grow by an eighth or more: a pool that serves a few more files
// keeps its block.
constexpr bool worth_growing(std::size_t have, std::size_t want) {
  return want > have + have / 8;
}

// A chunk's bytes follow its header in the pool's memory.
struct Chunk {
  Chunk* next;
  std::size_t used;

  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

// One block of memory cut into chunks of one size. A file holds chunks only while it has bytes
// waiting, so memory stays bounded however many files a log spreads over. Chunks are handed out
// in address order first, so pages that are never needed are never touched. Whenever every
// chunk has come back, the pool may be given another size and chunk size.
class ChunkPool {
 public:
  ChunkPool(std::size_t bytes, std::size_t chunk_bytes) { reshape(bytes, chunk_bytes); }

  // Bytes of memory the chunks are cut from.
  std::size_t bytes() const { return bytes_; }
  // Bytes of each chunk handed out now.
  std::size_t chunk_bytes() const { return chunk_bytes_; }
  std::size_t capacity() const { return count_; }
  std::size_t available() const { return count_ - handed_ + free_count_; }
  bool all_back() const { return handed_ == free_count_; }

  // An empty chunk; available() must be above 0.
  Chunk* take() {
    assert(available() > 0 && "a chunk is taken only when one is left");
    Chunk* chunk = free_;
    if (chunk != nullptr) {
      free_ = free_->next;
      --free_count_;
    } else {
      chunk = new (storage_.get() + handed_++ * stride_) Chunk;
    }
    chunk->next = nullptr;
    chunk->used = 0;
    return chunk;
  }

  // Returns a whole chain of chunks.
  void give(Chunk* chain) {
    while (chain != nullptr) {
      Chunk* next = chain->next;
      chain->next = free_;
      free_ = chain;
      ++free_count_;
      chain = next;
    }
    assert(free_count_ <= handed_ && "no chunk comes back twice");
  }

  // Makes the pool about `bytes` large, in chunks of `chunk_bytes` (a multiple of 16), when every
  // chunk is back; memory is allocated anew only when that is worth_growing. Returns whether it
  // was done.
  bool reshape(std::size_t bytes, std::size_t chunk_bytes) {
    assert(chunk_bytes % 16 == 0 && chunk_bytes >= kSmallestChunk && chunk_bytes <= kChunkBytes &&
           "chunks of a size the chains can hold");
    if (!all_back()) return false;
    if (worth_growing(bytes_, bytes)) {
      storage_.reset();
      storage_ = std::make_unique_for_overwrite<char[]>(bytes);
      bytes_ = bytes;
    }
    chunk_bytes_ = chunk_bytes;
    stride_ = sizeof(Chunk) + chunk_bytes;
    count_ = bytes_ / stride_;
    handed_ = free_count_ = 0;
    free_ = nullptr;
    return true;
  }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t bytes_ = 0;
  std::size_t chunk_bytes_ = 0;
  std::size_t stride_ = 0;
  std::size_t count_ = 0;
  std::size_t handed_ = 0;
  Chunk* free_ = nullptr;
  std::size_t free_count_ = 0;
};

}  // namespace vorpalog
