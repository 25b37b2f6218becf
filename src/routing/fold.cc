/*
 * Finds a pattern in a text by comparing fold keys instead of bytes. The pattern's first key picks
 * the candidate places, with memchr where a single byte has that key and byte by byte elsewhere,
 * and the remaining keys are then compared at each candidate.
 */
#include "routing/fold.h"

#include <cstring>

namespace vorpalog {
namespace {

// The first byte of a pattern that folds alone can be looked for with memchr instead of a key
// look-up per byte.
constexpr std::array<bool, 256> make_sole_keys() {
  std::array<bool, 256> sole{};
  for (int b = 0; b < 256; ++b)
    sole[b] = folds_alone(static_cast<char>(b));
  return sole;
}

constexpr std::array<bool, 256> kSoleKey = make_sole_keys();

std::uint8_t key(char c) {
  return kFoldTable[static_cast<unsigned char>(c)];
}

// Starts at 1 because the caller has already matched the first key; at + pattern.size() must not
// pass the end of the text.
bool matches_at(std::string_view text, std::size_t at, std::string_view pattern) {
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    if (key(text[at + i]) != key(pattern[i])) return false;
  }
  return true;
}

}  // namespace

std::int32_t find_folded(std::string_view text, std::string_view pattern, std::int32_t start) {
  if (pattern.empty() || start < 0 || pattern.size() > text.size()) return -1;
  const std::size_t last = text.size() - pattern.size();
  const std::uint8_t first = key(pattern[0]);
  std::size_t at = static_cast<std::size_t>(start);
  while (at <= last) {
    // When this holds, the key is also the one byte that folds to it, so memchr can look for it.
    if (kSoleKey[first]) {
      const void* hit = std::memchr(text.data() + at, first, last - at + 1);
      if (hit == nullptr) return -1;
      at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    } else if (key(text[at]) != first) {
      ++at;
      continue;
    }
    if (matches_at(text, at, pattern)) return static_cast<std::int32_t>(at);
    ++at;
  }
  return -1;
}

}  // namespace vorpalog
