// Finding a line's id brackets, the one search that every line needs.
#pragma once

#include <cstdint>
#include <cstring>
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
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const auto opens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, open)));
    const auto closes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, close)));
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
