#include "routing/registration.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "routing/fold.h"

namespace vorpalog {
namespace {

// The announcement as the plain folded search finds it: the first client phrase, else the first
// server phrase, and the parameters after it.
std::optional<Announcement> plain_announcement(std::string_view text) {
  TaskKind kind = TaskKind::Client;
  std::int32_t at = find_folded(text, "started client");
  std::size_t offset = 14;
  if (at < 0) {
    kind = TaskKind::Server;
    at = find_folded(text, "started server");
    offset = 15;
  }
  if (at < 0) return std::nullopt;
  const std::size_t from = static_cast<std::size_t>(at) + offset;
  return Announcement{kind, parse_registration(from < text.size() ? text.substr(from) : "")};
}

void expect_plain(std::string_view text) {
  const std::optional<Announcement> found = find_announcement(text);
  const std::optional<Announcement> plain = plain_announcement(text);
  ASSERT_EQ(found.has_value(), plain.has_value()) << text;
  if (!found) return;
  ASSERT_EQ(found->kind, plain->kind) << text;
  ASSERT_EQ(found->fields.task, plain->fields.task) << text;
  ASSERT_EQ(found->fields.id, plain->fields.id) << text;
}

// A phrase, or a near miss that the fast pass takes for a candidate, put at every place on either
// side of its 16-byte steps, with a second one at every other place: the result must be the plain
// search's own, the first client phrase winning over any server phrase.
TEST(FindAnnouncement, AgreesWithTheFoldedSearchAtEveryOffset) {
  const std::string_view kinds[] = {"sTARTED client #1, id=5", "started Server #2, id=6",
                                    "started clienx #3", "Started\xA0server #4, id=8",
                                    "st\x8Frted client #5, id=9"};
  for (std::size_t size = 0; size <= 60; ++size) {
    for (std::size_t first = 0; first <= size; ++first) {
      for (std::size_t second = 0; second <= size; ++second) {
        std::string text(size, 'x');
        text.replace(first, std::string_view::npos,
                     kinds[(first + second) % 5].substr(0, size - first));
        text.resize(size);
        if (second >= first + 14 || second + 14 <= first) {
          text.replace(second, std::string_view::npos,
                       kinds[(first * 3 + second) % 5].substr(0, size - second));
          text.resize(size);
        }
        expect_plain(text);
        if (HasFatalFailure()) return;
      }
    }
  }
  // And random text in which nearly every place is a candidate.
  std::mt19937 rng(7);
  constexpr std::string_view kBytes("sSdDtTaAeErcliRvV \x8F\0#,id=1", 27);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 90, '.');
    for (char& c : text)
      c = kBytes[rng() % kBytes.size()];
    for (int i = 0; i < 2 && text.size() >= 14; ++i) {
      const std::size_t at = rng() % (text.size() - 13);
      text.replace(at, 14, rng() % 2 ? "StArTeD CLIENT" : "started sERVER");
    }
    expect_plain(text);
    if (HasFatalFailure()) return;
  }
}

TEST(FindAnnouncement, ReadsNoByteOutsideTheText) {
  // A view that ends inside a phrase of the buffer around it must not find the phrase.
  const std::string buffer = "started client #1, id=2 started server #3, id=4";
  for (std::size_t size = 0; size < 14; ++size) {
    EXPECT_FALSE(find_announcement(std::string_view(buffer).substr(0, size)));
    EXPECT_FALSE(find_announcement(std::string_view(buffer).substr(24, size)));
  }
  const std::optional<Announcement> cut = find_announcement(std::string_view(buffer).substr(0, 18));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->fields.task, 1);
  EXPECT_FALSE(cut->fields.id);
}

}  // namespace
}  // namespace vorpalog
