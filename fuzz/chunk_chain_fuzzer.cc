// Chunk chains under arbitrary sequences of operations, three chains sharing one small pool,
// against a plain string per chain. After every operation each chain touched gathers exactly its
// model's bytes, in as many entries as it says it holds chunks, with room() the rest of its last
// chunk; the chunks held and the pool's available ones add up to its capacity; and once every
// chain is released, every chunk is back.
//
// Input: bytes 0-2 shape the pool (chunk size, chunk count, spare bytes short of one chunk more);
// then operations, each a byte choosing the operation and its chains, followed by the bytes the
// operation reads. Past the end of the input every byte reads as 0.
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "io/output/chunk_chain.h"
#include "io/output/chunk_pool.h"

namespace vorpalog::fuzz {
namespace {

constexpr int kChains = 3;
constexpr int kOperations = 11;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t word() {
    const std::size_t low = byte();
    return low | std::size_t{byte()} << 8;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Shape {
  std::size_t bytes;
  std::size_t chunk_bytes;
};

// Chunks from the smallest to about a quarter of the largest, or the largest; a few dozen of them
// at most, so that puts run the pool dry and every check stays quick.
Shape read_shape(Input& in) {
  const std::size_t size = in.byte();
  const std::size_t chunk_bytes = size == 255 ? kChunkBytes : kSmallestChunk + 16 * size;
  const std::size_t stride = sizeof(Chunk) + chunk_bytes;
  const std::size_t count = 1 + in.byte() % 32;
  return {count * stride + in.byte() * stride / 256, chunk_bytes};
}

class Chains {
 public:
  explicit Chains(Shape shape) : pool_(shape.bytes, shape.chunk_bytes), iov_(pool_.capacity()) {}

  void step(Input& in) {
    const std::uint8_t op = in.byte();
    const int a = op / kOperations % kChains;
    const int b = (a + 1 + op / (kOperations * kChains) % 2) % kChains;  // never `a`
    ChunkChain& chain = chains_[a];
    std::string& model = models_[a];
    switch (op % kOperations) {
      case 0: {
        const std::size_t room = chain.room();
        const std::size_t c = pool_.chunk_bytes();
        const std::size_t size = length(in, room);
        const std::string bytes = content(size, in.byte());
        const std::size_t needed = bytes.size() <= room ? 0 : (bytes.size() - room + c - 1) / c;
        if (needed > pool_.available()) break;
        const std::size_t chunks = chain.chunks();
        chain.put(bytes, pool_);
        model += bytes;
        require(chain.chunks() == chunks + needed, "put took other than the chunks it needed");
        break;
      }
      case 1: {
        const std::size_t size = length(in, chain.room());
        const std::string bytes = content(size, in.byte());
        if (bytes.size() > chain.room()) break;
        chain.put_in_room(bytes);
        model += bytes;
        break;
      }
      case 2:
        chain.splice(chains_[b]);
        model += models_[b];
        models_[b].clear();
        break;
      case 3:
        chain.splice_front(chains_[b]);
        model.insert(0, models_[b]);
        models_[b].clear();
        break;
      case 4: {
        const std::uint64_t n = amount(in, a);
        chain.drop_last(n, pool_);
        model.resize(model.size() - std::min<std::uint64_t>(n, model.size()));
        break;
      }
      case 5: {
        const std::uint64_t n = amount(in, a);
        chain.drop_first(n, pool_);
        model.erase(0, std::min<std::uint64_t>(n, model.size()));
        break;
      }
      case 6: {
        const std::uint64_t limit = amount(in, a);
        const std::string_view head =
            std::string_view(model).substr(0, std::min<std::uint64_t>(limit, model.size()));
        const std::size_t lf = head.rfind('\n');
        require(chain.through_last_break(limit) == (lf == std::string_view::npos ? 0 : lf + 1),
                "through_last_break differs from the model");
        break;
      }
      case 7: {
        const std::size_t lf = model.find('\n');
        require(chain.through_first_break() == (lf == std::string::npos ? 0 : lf + 1),
                "through_first_break differs from the model");
        break;
      }
      case 8:
        chain.release(pool_);
        model.clear();
        break;
      case 9: {
        ChunkChain moved(std::move(chain));
        require(chain.empty() && chain.chunks() == 0 && chain.room() == 0,
                "a chain moved from kept something");
        chain.splice(moved);
        break;
      }
      default: {
        const Shape shape = read_shape(in);
        if (!pool_.all_back()) break;
        require(pool_.reshape(shape.bytes, shape.chunk_bytes), "reshape refused, every chunk back");
        iov_.resize(pool_.capacity());
      }
    }
    check(a);
    check(b);
    std::size_t held = 0;
    for (const ChunkChain& each : chains_)
      held += each.chunks();
    require(held + pool_.available() == pool_.capacity(), "chunks held and available are not all");
  }

  void finish() {
    for (ChunkChain& chain : chains_)
      chain.release(pool_);
    require(pool_.all_back() && pool_.available() == pool_.capacity(), "a chunk never came back");
  }

 private:
  // Around room(), around one and two chunks, a few bytes, or anything up to three chunks.
  std::size_t length(Input& in, std::size_t room) {
    const std::uint8_t pick = in.byte();
    const std::size_t near = pick / 8 % 3;  // less one, as is, or one more
    const std::size_t c = pool_.chunk_bytes();
    switch (pick % 8) {
      case 0:
      case 1:
        return std::max<std::size_t>(room + near, 1) - 1;
      case 2:
        return c + near - 1;
      case 3:
        return 2 * c + near - 1;
      case 4:
        return pick / 8;
      default:
        return in.word() % (3 * c);
    }
  }

  // A count of bytes of chain `i` to drop or search: none, around all of them or far beyond,
  // around one chunk, around its first or last chunk (where a chunk is dropped whole or not), or
  // anything it holds. Less one than none is far beyond.
  std::uint64_t amount(Input& in, int i) {
    const std::uint8_t pick = in.byte();
    const std::uint64_t near = pick / 8 % 3;
    const int n = chains_[i].iovecs(iov_.data());
    const std::uint64_t held = models_[i].size();
    switch (pick % 8) {
      case 0:
        return 0;
      case 1:
        return held + near - 1;
      case 2:
        return UINT64_MAX;
      case 3:
        return pool_.chunk_bytes() + near - 1;
      case 4:
        return (n > 0 ? iov_[0].iov_len : 0) + near - 1;
      case 5:
        return (n > 0 ? iov_[n - 1].iov_len : 0) + near - 1;
      default:
        return in.word() % (held + 1);
    }
  }

  // Bytes unlike their neighbours, so that one out of place shows, with a line feed every
  // `every` bytes (none for 0) for the break searches to find.
  std::string content(std::size_t size, std::uint8_t every) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
      ++serial_;
      byte = every != 0 && serial_ % every == 0 ? '\n' : static_cast<char>('a' + serial_ % 26);
    }
    return bytes;
  }

  void check(int i) {
    const ChunkChain& chain = chains_[i];
    const std::string& model = models_[i];
    const int n = chains_[i].iovecs(iov_.data());
    require(n >= 0 && static_cast<std::size_t>(n) == chain.chunks(), "chunks() is not the iovecs");
    require(chain.empty() == model.empty() && chain.empty() == (n == 0),
            "a chain holds chunks without bytes, or bytes without chunks");
    std::size_t at = 0;
    for (int k = 0; k < n; ++k) {
      const iovec& v = iov_[k];
      require(v.iov_len > 0 && v.iov_len <= pool_.chunk_bytes(), "a chunk kept empty or overfull");
      require(at + v.iov_len <= model.size() && std::memcmp(v.iov_base, &model[at], v.iov_len) == 0,
              "the chain's bytes differ from the model");
      at += v.iov_len;
    }
    require(at == model.size(), "the chain holds fewer bytes than the model");
    require(chain.room() == (n == 0 ? 0 : pool_.chunk_bytes() - iov_[n - 1].iov_len),
            "room() is not the rest of the last chunk");
  }

  ChunkPool pool_;
  ChunkChain chains_[kChains];
  std::string models_[kChains];
  std::vector<iovec> iov_;  // room for every chunk of the pool
  std::uint32_t serial_ = 0;
};

void run_against_model(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Chains chains(read_shape(in));
  while (!in.done())
    chains.step(in);
  chains.finish();
}

}  // namespace
}  // namespace vorpalog::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorpalog::fuzz::run_against_model(data, size);
  return 0;
}
