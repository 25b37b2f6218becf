// The output buffer memory shared by all output files.
#pragma once

#include <cstddef>
#include <memory>

namespace vorpalog {

constexpr std::size_t kChunkBytes = 16 * 1024;

struct Chunk {
  Chunk* next;
  std::size_t used;
  char data[kChunkBytes];
};

// A fixed number of chunks, allocated once. A file holds chunks only while it has bytes
// waiting, so memory stays bounded however many files a log spreads over. Chunks are handed
// out in address order first, so pages that are never needed are never touched.
class ChunkPool {
 public:
  explicit ChunkPool(std::size_t chunks)
      : storage_(std::make_unique_for_overwrite<Chunk[]>(chunks)), count_(chunks) {}

  std::size_t capacity() const { return count_; }
  std::size_t available() const { return count_ - handed_ + free_count_; }

  // An empty chunk; available() must be above 0.
  Chunk* take() {
    Chunk* chunk = free_ != nullptr ? free_ : &storage_[handed_++];
    if (chunk == free_) {
      free_ = free_->next;
      --free_count_;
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
  }

 private:
  std::unique_ptr<Chunk[]> storage_;
  std::size_t count_;
  std::size_t handed_ = 0;
  Chunk* free_ = nullptr;
  std::size_t free_count_ = 0;
};

}  // namespace vorpalog
