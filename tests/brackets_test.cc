#include "routing/brackets.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vorpalog {
namespace {

// Each bracket placed on every side of the 32-byte steps of the fast pass, in either order, and
// either one missing: the result must be the plain searches' own.
TEST(FindBrackets, AgreesWithTheFoldedSearchAtEveryOffset) {
  for (std::size_t size = 0; size <= 70; ++size) {
    for (std::size_t open = 0; open <= size; ++open) {
      for (std::size_t close = 0; close <= size; ++close) {
        std::string text(size, 'x');
        if (open < size) text[open] = '[';
        if (close < size && close != open) text[close] = ']';
        // A second pair later on must never be taken for the first.
        if (size > 66) {
          text[size - 2] = ']';
          text[size - 1] = '[';
        }
        const Brackets found = find_brackets(text);
        ASSERT_EQ(found.open, find_folded(text, "[")) << text;
        ASSERT_EQ(found.close, find_folded(text, "]")) << text;
      }
    }
  }
  // And random mixes of brackets and zero bytes.
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 100, '.');
    for (char& c : text)
      c = "[]x\0"[rng() % 4];
    const Brackets found = find_brackets(text);
    ASSERT_EQ(found.open, find_folded(text, "["));
    ASSERT_EQ(found.close, find_folded(text, "]"));
  }
}

TEST(FindBrackets, ReadsNoByteOutsideTheText) {
  // A view into the middle of a buffer full of brackets: the bytes around it must not count.
  const std::string buffer = "[[[[[[[[[[[[[[[[[[[[" + std::string(40, 'x') + "]]]]]]]]]]]]]]]]]]]]";
  for (std::size_t size = 0; size <= 40; ++size) {
    const Brackets found = find_brackets(std::string_view(buffer).substr(20, size));
    EXPECT_EQ(found.open, -1);
    EXPECT_EQ(found.close, -1);
  }
}

}  // namespace
}  // namespace vorpalog
