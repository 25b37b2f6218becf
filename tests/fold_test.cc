/*
 * Checks the folded search, the fold table and the clipped copy against literal expectations. The
 * search is tried on hand-picked texts and the table over all 256 byte values, so a wrong entry
 * shows even where no sample text uses that byte.
 */
#include "routing/fold.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vorpalog {
namespace {

struct FindCase {
  std::string text;
  std::string pattern;
  std::int32_t start;
  std::int32_t expected;
};

TEST(FindFolded, FindsTheEarliestFoldedMatch) {
  using namespace std::string_literals;
  // Results count from the start of the text, not from the search start: from 4, the "[" found in
  // "abc[41] [x" is at 8. In "starstarted client" the try at 0 fails after "star", and the match
  // is at 4.
  const FindCase cases[] = {
      {"abc[41] x", "[", 0, 3},
      {"abc[41] [x", "[", 4, 8},
      {"abc[41] x", "[", 4, -1},
      {"abc[41] x", "[", 9, -1},
      {"x STARTED Client #1", "started client", 0, 2},
      {"Started client", "started client", 0, 0},
      {"started clien", "started client", 0, -1},
      {"a line ending in start", "started client", 0, -1},
      {"starstarted client", "started client", 0, 4},
      {"\x8F", "a", 0, 0},
      {"\x8F", "A", 0, 0},
      {"\x8F", "\x86", 0, -1},
      {"don`t", "don't", 0, 0},
      {"\x80\x8E\x90\x99\x9A", "\x87\x84\x82\x94\x81", 0, 0},
      {"ab", "b", 1, 1},
      {"", "[", 0, -1},
      {"abc", "", 0, -1},
      {"a\0b[1]"s, "[", 0, 3},  // a zero byte is an ordinary byte
      {"x\0y"s, "\0y"s, 0, 1},
  };
  for (const FindCase& c : cases) {
    EXPECT_EQ(find_folded(c.text, c.pattern, c.start), c.expected)
        << "text '" << c.text << "' pattern '" << c.pattern << "' from " << c.start;
  }
}

// The capitals A to Z, the grave accent and five code page 437 capitals fold; every other byte is
// its own key, and only byte 0 has key 0.
TEST(FindFolded, FoldsExactlyTheDocumentedBytes) {
  std::map<int, int> folds = {{0x60, 0x27}, {0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x61},
                              {0x90, 0x82}, {0x99, 0x94}, {0x9A, 0x81}};
  for (int b = 'A'; b <= 'Z'; ++b)
    folds[b] = b - 'A' + 'a';
  for (int b = 0; b < 256; ++b) {
    const auto fold = folds.find(b);
    EXPECT_EQ(kFoldTable[b], fold == folds.end() ? b : fold->second) << "byte " << b;
  }
}

// The count is cut to what is left: five bytes asked for from 8 give "89". A count of zero or
// below, or a start at the very end, gives an empty text.
TEST(CopySpan, CutsToTheText) {
  EXPECT_EQ(copy_span("0123456789", 0, 18), "0123456789");
  EXPECT_EQ(copy_span("0123456789", 3, 2), "34");
  EXPECT_EQ(copy_span("0123456789", 8, 5), "89");
  EXPECT_EQ(copy_span("0123456789", 3, 0), "");
  EXPECT_EQ(copy_span("0123456789", 3, -4), "");
  EXPECT_EQ(copy_span("0123456789", 10, 1), "");
}

}  // namespace
}  // namespace vorpalog
