// Whole lines handed to the main log while its own last line is unfinished.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "io/chunk_chain.h"
#include "io/chunk_pool.h"

namespace vorpalog {

// A failed task log's lines cannot follow the main log's chain while that ends inside a line:
// they wait here, and go into the file before that line's bytes, so that neither is torn. Once
// the start of that line is in the file, they wait for its end.
class ParkedLines {
 public:
  bool empty() const { return lines_.empty(); }
  std::size_t chunks() const { return lines_.chunks(); }

  // Takes the chunks of `lines`, whole lines, after those parked already.
  void park(ChunkChain& lines) { lines_.splice(lines); }
  // Hands every parked line over to `chain`'s end.
  void unpark_into(ChunkChain& chain) { chain.splice(lines_); }

  // `iov[first, count)` is the main log's chain, whose last `open` bytes are its unfinished line;
  // puts the parked lines' entries in before those bytes, splitting the entry in which the line
  // starts. `iov` has room for `capacity` entries. Returns the new count.
  int insert_before(iovec* iov, int first, int count, std::uint64_t open, std::size_t capacity);

  void release(ChunkPool& pool) { lines_.release(pool); }

 private:
  ChunkChain lines_;
};

}  // namespace vorpalog
