// Case-folded substring search and span cutting: the text toolkit of the router.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorpalog {

// Comparison key of every byte. ASCII capitals compare as small letters, five code page 437
// capitals as their small forms (capital A ring as plain 'a'), the grave accent as the
// apostrophe; every other byte is its own key. Byte 0 alone has key 0.
using FoldTable = std::array<std::uint8_t, 256>;

constexpr FoldTable make_fold_table() {
  FoldTable table{};
  for (int b = 0; b < 256; ++b)
    table[b] = static_cast<std::uint8_t>(b);
  for (int b = 'A'; b <= 'Z'; ++b)
    table[b] = static_cast<std::uint8_t>(b - 'A' + 'a');
  table[0x60] = 0x27;
  table[0x80] = 0x87;
  table[0x8E] = 0x84;
  table[0x8F] = 0x61;
  table[0x90] = 0x82;
  table[0x99] = 0x94;
  table[0x9A] = 0x81;
  return table;
}

inline constexpr FoldTable kFoldTable = make_fold_table();

// True when no other byte shares the key of `c`: a folded search for it is a plain byte search.
constexpr bool folds_alone(char c) {
  const std::uint8_t k = kFoldTable[static_cast<unsigned char>(c)];
  for (int b = 0; b < 256; ++b) {
    if (kFoldTable[b] == k && b != static_cast<unsigned char>(c)) return false;
  }
  return k == static_cast<unsigned char>(c);
}

// Index of the earliest place at or after `start` where `pattern` occurs in `text`, bytes
// compared by their keys; -1 when there is none. An empty pattern never matches.
// `text` must be shorter than 2 GiB.
std::int32_t find_folded(std::string_view text, std::string_view pattern, std::int32_t start = 0);

// The `length` bytes of `text` that begin at `start`, cut short where `text` ends; empty when
// `length` is 0 or less or `start` lies past the end. Inline and without substr's bounds check,
// which kept the compiler from inlining it: every line's id is cut with it.
inline std::string_view copy_span(std::string_view text, std::int32_t start, std::int32_t length) {
  if (length <= 0 || start < 0 || static_cast<std::size_t>(start) >= text.size()) return {};
  const std::size_t from = static_cast<std::size_t>(start);
  const std::size_t left = text.size() - from;
  const std::size_t take =
      static_cast<std::size_t>(length) < left ? static_cast<std::size_t>(length) : left;
  return {text.data() + from, take};
}

}  // namespace vorpalog
