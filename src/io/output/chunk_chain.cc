/*
 * Keeps waiting output bytes in a linked list of pool chunks, with the write position held in a
 * cursor rather than in the last chunk. Appends and drops take chunks from a pool and give them
 * back, while splices only relink them. Whatever reads chunk sizes or moves the cursor to another
 * chunk first writes the cursor's position into the tail's `used`, which is stale until then.
 */
#include "io/output/chunk_chain.h"

#include <algorithm>
#include <utility>

#include "routing/line.h"

namespace vorpalog {

ChunkChain::ChunkChain(ChunkChain&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      chunks_(std::exchange(other.chunks_, 0)) {}

void ChunkChain::put(std::string_view bytes, ChunkPool& pool) {
  while (!bytes.empty()) {
    // Also true for an empty chain, where both are null, so the first append takes a chunk here.
    if (cursor_ == limit_) {
      Chunk* chunk = pool.take();
      // Must come before the cursor moves on: the old tail's fill is known only from it.
      seal();
      (tail_ == nullptr ? head_ : tail_->next) = chunk;
      tail_ = chunk;
      ++chunks_;
      cursor_ = chunk->data();
      limit_ = cursor_ + pool.chunk_bytes();
    }
    const std::size_t n = std::min(bytes.size(), room());
    std::memcpy(cursor_, bytes.data(), n);  // n > 0: the chain has a chunk, and bytes are left
    cursor_ += n;
    bytes.remove_prefix(n);
  }
}

void ChunkChain::splice(ChunkChain& other) {
  if (other.empty()) return;
  other.seal();
  // This chain's tail becomes a middle chunk, and its unused room is given up.
  seal();
  (tail_ == nullptr ? head_ : tail_->next) = other.head_;
  tail_ = other.tail_;
  cursor_ = other.cursor_;
  limit_ = other.limit_;
  chunks_ += other.chunks_;
  other.clear();
}

void ChunkChain::splice_front(ChunkChain& other) {
  // With no tail of its own, this chain needs the cursor of `other` too, which splice() takes
  // over.
  if (empty()) {
    splice(other);
    return;
  }
  if (other.empty()) return;
  other.seal();
  other.tail_->next = head_;
  head_ = other.head_;
  chunks_ += other.chunks_;
  other.clear();
}

void ChunkChain::drop_last(std::uint64_t bytes, ChunkPool& pool) {
  if (empty() || bytes == 0) return;
  seal();
  std::uint64_t keep = 0;
  for (const Chunk* chunk = head_; chunk != nullptr; chunk = chunk->next)
    keep += chunk->used;
  keep -= std::min(bytes, keep);
  if (keep == 0) {
    release(pool);
    return;
  }
  Chunk* last = head_;
  chunks_ = 1;
  // With 256, 256 and 100 bytes used, dropping 200 keeps 412: the walk stops in the second chunk
  // with `keep` at 156. An exact fit stays in the earlier chunk, so the tail is never left empty.
  for (; keep > last->used; last = last->next, ++chunks_)
    keep -= last->used;
  pool.give(std::exchange(last->next, nullptr));
  tail_ = last;
  cursor_ = last->data() + keep;
  limit_ = last->data() + pool.chunk_bytes();
}

void ChunkChain::drop_first(std::uint64_t bytes, ChunkPool& pool) {
  if (empty() || bytes == 0) return;
  seal();
  while (head_ != nullptr && bytes >= head_->used) {
    bytes -= head_->used;
    // Unlinked first, since give() returns everything linked behind a chunk.
    Chunk* next = std::exchange(head_->next, nullptr);
    if (head_ == tail_) {
      pool.give(head_);
      clear();
      return;
    }
    pool.give(head_);
    head_ = next;
    --chunks_;
  }
  if (bytes == 0) return;
  // Chunks hand out their bytes from `data`: the rest moves to the front.
  std::memmove(head_->data(), head_->data() + bytes, head_->used - bytes);
  head_->used -= bytes;
  // The tail's `used` is derived from the cursor, so the next seal() would otherwise undo the line
  // above.
  if (head_ == tail_) cursor_ -= bytes;
}

std::uint64_t ChunkChain::through_last_break(std::uint64_t limit) {
  seal();
  std::uint64_t at = 0;
  std::uint64_t found = 0;
  for (const Chunk* chunk = head_; chunk != nullptr && at < limit; chunk = chunk->next) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk->used, limit - at));
    // Backwards within a chunk, but a hit in a later chunk replaces an earlier one.
    for (std::size_t i = size; i > 0; --i) {
      if (chunk->data()[i - 1] == kLineFeed) {
        found = at + i;
        break;
      }
    }
    at += chunk->used;
  }
  return found;
}

std::uint64_t ChunkChain::through_first_break(std::uint64_t from) {
  seal();
  std::uint64_t at = 0;
  for (const Chunk* chunk = head_; chunk != nullptr; at += chunk->used, chunk = chunk->next) {
    if (at + chunk->used <= from) continue;
    // With 256 and 100 bytes used and `from` 300, the first chunk is passed over and the second
    // searched from its byte 44.
    const std::size_t skip = from > at ? static_cast<std::size_t>(from - at) : 0;
    const char* data = chunk->data();
    if (const void* lf = std::memchr(data + skip, kLineFeed, chunk->used - skip)) {
      return at + static_cast<std::uint64_t>(static_cast<const char*>(lf) - data) + 1;
    }
  }
  return 0;
}

std::uint64_t ChunkChain::bytes() {
  seal();
  std::uint64_t bytes = 0;
  for (const Chunk* chunk = head_; chunk != nullptr; chunk = chunk->next)
    bytes += chunk->used;
  return bytes;
}

// The entries point into the chunks themselves, so they hold only until the chain drops or
// releases bytes.
int ChunkChain::iovecs(iovec* out) {
  seal();
  int count = 0;
  for (Chunk* chunk = head_; chunk != nullptr; chunk = chunk->next)
    out[count++] = {chunk->data(), chunk->used};
  return count;
}

void ChunkChain::release(ChunkPool& pool) {
  pool.give(head_);
  clear();
}

}  // namespace vorpalog
