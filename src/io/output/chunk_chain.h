// The bytes one output file has waiting, in chunks of the shared pool.
#pragma once

#include <sys/uio.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "io/output/chunk_pool.h"

namespace vorpalog {

// Appends go to a cursor in the last chunk; only this type moves it, links chunks and brings a
// chunk's `used` up to date from it. A chain holds no chunk while it is empty.
class ChunkChain {
 public:
  ChunkChain() = default;
  ChunkChain(const ChunkChain&) = delete;
  ChunkChain& operator=(const ChunkChain&) = delete;
  ChunkChain(ChunkChain&& other) noexcept;
  ChunkChain& operator=(ChunkChain&&) = delete;

  bool empty() const { return head_ == nullptr; }
  // Chunks it holds.
  std::size_t chunks() const { return chunks_; }

  // Bytes that fit in the last chunk without taking another.
  std::size_t room() const { return static_cast<std::size_t>(limit_ - cursor_); }

  // Copies `bytes`, which fit in room(). Most appends are this and nothing else.
  void put_in_room(std::string_view bytes) {
    assert(bytes.size() <= room() && "the bytes fit in the last chunk");
    // An empty chain has no chunk to copy into, and no copy may name one, even of nothing.
    if (bytes.empty()) return;
    std::memcpy(cursor_, bytes.data(), bytes.size());
    cursor_ += bytes.size();
  }

  // Copies `bytes`, taking chunks from `pool`, which must have enough for what does not fit in
  // room(): at most bytes / chunk_bytes() + 1.
  void put(std::string_view bytes, ChunkPool& pool);

  // Moves the chunks of `other` after this chain's bytes; `other` is left empty.
  void splice(ChunkChain& other);
  // Moves the chunks of `other` before this chain's bytes; `other` is left empty.
  void splice_front(ChunkChain& other);

  // Removes the last `bytes` bytes, at most all the chain holds, giving back emptied chunks.
  void drop_last(std::uint64_t bytes, ChunkPool& pool);

  // Removes the first `bytes` bytes, at most all the chain holds, giving back emptied chunks.
  void drop_first(std::uint64_t bytes, ChunkPool& pool);

  // The number of bytes up to and including the last line feed among the first `limit` bytes;
  // 0 when there is none.
  std::uint64_t through_last_break(std::uint64_t limit);
  // The number of bytes up to and including the first line feed at or after byte `from`; 0 when
  // there is none.
  std::uint64_t through_first_break(std::uint64_t from = 0);
  // The bytes it holds.
  std::uint64_t bytes();

  // One entry per chunk, in order, into `out`, which has room for the pool's every chunk;
  // returns their number. The chain stays as it is.
  int iovecs(iovec* out);

  // Gives every chunk back to `pool`; the chain is empty after.
  void release(ChunkPool& pool);

 private:
  void seal() {
    if (tail_ != nullptr) tail_->used = static_cast<std::size_t>(cursor_ - tail_->data());
  }
  void clear() {
    head_ = tail_ = nullptr;
    cursor_ = limit_ = nullptr;
    chunks_ = 0;
  }

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;  // its `used` is up to date only after seal()
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  std::size_t chunks_ = 0;
};

}  // namespace vorpalog
