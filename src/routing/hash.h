// A 64-bit hash of bytes, for telling texts apart: an input by its first bytes, a line from
// another, a record from a torn one. Not for defending against anyone who chooses the bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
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

// A check of a short text, eight bytes at a time: a record of the journal has one, and FNV-1a's
// multiply per byte cost a run with --resume over many files a sixth of what its records cost.
// The words are read little-endian wherever the tool runs, so that a text checks alike on any.
namespace check_detail {
constexpr std::uint64_t kPrime1 = 0x9e3779b185ebca87ULL;
constexpr std::uint64_t kPrime2 = 0xc2b2ae3d27d4eb4fULL;
inline std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
  hash ^= word * kPrime2;
  return std::rotl(hash, 31) * kPrime1;
}
inline std::uint64_t word_at(const char* at, std::size_t bytes) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::big) {
    if (bytes > 0) std::memcpy(&word, at, bytes);
    return __builtin_bswap64(word);
  }
  if (bytes == 8) {
    std::memcpy(&word, at, 8);
    return word;
  }
  // A word's last bytes with no call of memcpy for a length it does not know: two loads that
  // overlap, each byte where the one word would have had it.
  const auto byte = [at](std::size_t i) {
    return std::uint64_t{static_cast<unsigned char>(at[i])};
  };
  if (bytes >= 4) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, at, 4);
    std::memcpy(&high, at + bytes - 4, 4);
    return low | (std::uint64_t{high} << (8 * (bytes - 4)));
  }
  if (bytes == 0) return 0;
  return byte(0) | (byte(bytes / 2) << (8 * (bytes / 2))) | (byte(bytes - 1) << (8 * (bytes - 1)));
}
}  // namespace check_detail

inline std::uint64_t text_check(std::string_view text, std::uint64_t seed) {
  using namespace check_detail;
  std::uint64_t hash = mix(seed, text.size());
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8)
    hash = mix(hash, word_at(text.data() + at, 8));
  hash = mix(hash, word_at(text.data() + at, text.size() - at));
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  return hash ^ (hash >> 33);
}

// A hash of many bytes: FNV-1a takes a multiply per byte, this one four independent ones per
// 32 bytes. Bytes that come in pieces, cut anywhere, hash as one text.
class StreamHash {
 public:
  void add(std::string_view bytes) {
    if (bytes.empty()) return;
    total_ += bytes.size();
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

// The check of a write-out's bytes, of `length` bytes in all: the hash of 64 bytes of every
// 4 KiB, and of the last 64. Hashing every byte took a run with --resume a tenth more processor
// time; the samples tell another file's bytes, or other lines, from these all the same. (A write
// that a kill tore is told by the file's size.)
class SampledHash {
 public:
  static constexpr std::uint64_t kStride = 4096;
  static constexpr std::uint64_t kTaken = 64;

  explicit SampledHash(std::uint64_t length)
      : length_(length), last_(length > kTaken ? length - kTaken : 0) {
    if (kTaken >= last_) to_ = kRest;
  }

  // The next bytes, in order. The bytes taken are those within kTaken of a multiple of kStride,
  // and the last kTaken (and any past the length): a sample at a time, so that a piece with none
  // in it, as most pieces of a long write-out are, is passed over in one step.
  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (at_ < from_) {
        const auto skip =
            static_cast<std::size_t>(std::min<std::uint64_t>(from_ - at_, bytes.size()));
        bytes.remove_prefix(skip);
        at_ += skip;
        continue;
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(to_ - at_, bytes.size()));
      hash_.add(bytes.substr(0, take));
      bytes.remove_prefix(take);
      at_ += take;
      if (at_ == to_) next_sample();
    }
  }
  // The length last, as a number.
  std::uint64_t value() const { return check_detail::mix(hash_.value(), length_); }
  // What records of the journal's decimal format said: the length's decimal digits last.
  std::uint64_t decimal_value() const {
    char digits[20];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, length_);
    return hash_bytes({digits, static_cast<std::size_t>(end - digits)}, hash_.value());
  }

 private:
  static constexpr std::uint64_t kRest = ~std::uint64_t{0};

  // From the end of the sample of one stride to that of the next, which runs on to the end when
  // it reaches the last bytes.
  void next_sample() {
    const std::uint64_t from = from_ + kStride;
    if (from >= last_) {
      from_ = std::max(last_, to_);
      to_ = kRest;
      return;
    }
    from_ = from;
    to_ = from + kTaken >= last_ ? kRest : from + kTaken;
  }

  std::uint64_t length_;
  std::uint64_t last_;  // where the last bytes begin
  std::uint64_t at_ = 0;
  std::uint64_t from_ = 0;  // the sample being taken, or the next: [from_, to_)
  std::uint64_t to_ = kTaken;
  StreamHash hash_;
};

}  // namespace vorpalog
