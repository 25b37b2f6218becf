// A 64-bit hash of bytes, for telling texts apart: an input by its first bytes, a line from
// another, a record from a torn one. Not for defending against anyone who chooses the bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorpalog {

// FNV-1a: the hash so far is `seed`, so that bytes that come in pieces hash as one text.
constexpr std::uint64_t kHashSeed = 0xcbf29ce484222325ULL;

constexpr std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed = kHashSeed) {
  for (const char byte : bytes) {
    seed ^= static_cast<unsigned char>(byte);
    seed *= 0x100000001b3ULL;
  }
  return seed;
}

// A hash of a write-out's bytes, which may run to megabytes: FNV-1a takes a multiply per byte,
// this one four independent ones per 32 bytes, so that checking what is written later costs a
// run next to nothing. Bytes that come in pieces, cut anywhere, hash as one text.
class StreamHash {
 public:
  void add(std::string_view bytes) {
    total_ += bytes.size();
    if (bytes.empty()) return;
    if (pending_bytes_ > 0) {
      const std::size_t take = std::min(bytes.size(), kBlock - pending_bytes_);
      std::memcpy(pending_ + pending_bytes_, bytes.data(), take);
      pending_bytes_ += take;
      bytes.remove_prefix(take);
      if (pending_bytes_ < kBlock) return;
      mix(pending_);
      pending_bytes_ = 0;
    }
    for (; bytes.size() >= kBlock; bytes.remove_prefix(kBlock))
      mix(bytes.data());
    if (!bytes.empty()) std::memcpy(pending_, bytes.data(), bytes.size());
    pending_bytes_ = bytes.size();
  }

  std::uint64_t value() const {
    std::uint64_t hash = total_ * kPrime1;
    for (const std::uint64_t lane : lanes_)
      hash = (hash ^ round(0, lane)) * kPrime1 + kPrime4;
    return hash_bytes({reinterpret_cast<const char*>(pending_), pending_bytes_}, hash);
  }

 private:
  static constexpr std::size_t kBlock = 32;
  static constexpr std::uint64_t kPrime1 = 0x9e3779b185ebca87ULL;
  static constexpr std::uint64_t kPrime2 = 0xc2b2ae3d27d4eb4fULL;
  static constexpr std::uint64_t kPrime4 = 0x85ebca77c2b2ae63ULL;

  static std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
    lane += word * kPrime2;
    lane = (lane << 31) | (lane >> 33);
    return lane * kPrime1;
  }
  void mix(const void* block) {
    std::uint64_t words[4];
    std::memcpy(words, block, sizeof words);
    for (int i = 0; i < 4; ++i)
      lanes_[i] = round(lanes_[i], words[i]);
  }

  std::uint64_t lanes_[4] = {kPrime1 + kPrime2, kPrime2, 0, kPrime1};
  unsigned char pending_[kBlock] = {};
  std::size_t pending_bytes_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace vorpalog
