// Finding a line's id brackets, the one search that every line needs.
#pragma once

#include <cstdint>
#include <string_view>

#include "routing/fold.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorpalog {

// The brackets fold alone, so their folded search is a plain byte search.
static_assert(folds_alone('[') && folds_alone(']'));

struct Brackets {
  std::int32_t open = -1;   // index of the first '[', -1 when there is none
  std::int32_t close = -1;  // index of the first ']', -1 when there is none
};

// Both searches in one pass: the id sits near the start of a line, so a pass that stops once both
// brackets are seen reads a few dozen bytes where two separate searches would each start over.
// `text` must be shorter than 2 GiB.
inline Brackets find_brackets(std::string_view text) {
  Brackets found;
  std::size_t at = 0;
#if defined(__SSE2__)
  // 32 bytes a step: the id of a typical line lies within the first step.
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  const auto matches = [](__m128i low, __m128i high, __m128i byte) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, byte))) |
           static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, byte))) << 16;
  };
  const auto step = [&](std::size_t from, std::uint32_t& opens, std::uint32_t& closes) {
    const char* p = text.data() + from;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    opens = matches(low, high, open);
    closes = matches(low, high, close);
  };
  // The first step alone, as both brackets of nearly every line lie in it: nothing found before
  // it to keep.
  if (text.size() >= 32) {
    std::uint32_t opens = 0;
    std::uint32_t closes = 0;
    step(0, opens, closes);
    if (opens != 0 && closes != 0) {
      return {__builtin_ctz(opens), __builtin_ctz(closes)};
    }
    if (opens != 0) found.open = __builtin_ctz(opens);
    if (closes != 0) found.close = __builtin_ctz(closes);
    at = 32;
  }
  for (; at + 32 <= text.size(); at += 32) {
    std::uint32_t opens = 0;
    std::uint32_t closes = 0;
    step(at, opens, closes);
    if (found.open < 0 && opens != 0)
      found.open = static_cast<std::int32_t>(at + __builtin_ctz(opens));
    if (found.close < 0 && closes != 0) {
      found.close = static_cast<std::int32_t>(at + __builtin_ctz(closes));
    }
    if (found.open >= 0 && found.close >= 0) return found;
  }
#endif
  for (; at < text.size() && (found.open < 0 || found.close < 0); ++at) {
    if (text[at] == '[' && found.open < 0) found.open = static_cast<std::int32_t>(at);
    if (text[at] == ']' && found.close < 0) found.close = static_cast<std::int32_t>(at);
  }
  return found;
}

}  // namespace vorpalog
