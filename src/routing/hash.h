// A 64-bit hash of bytes, for telling texts apart: an input by its first bytes, a line from
// another, a record from a torn one. Not for defending against anyone who chooses the bytes.
#pragma once

#include <cstdint>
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

}  // namespace vorpalog
