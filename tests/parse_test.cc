/*
 * Pins how integers and the fields of a registration are read from text. A table fixes the integer
 * rule's results, and an exhaustive comparison then holds parse_int to parse_int_at on short
 * texts. The registration cases build on the same number forms and add the punctuation between the
 * two fields. The tests share no state but the constant for "no value".
 */
#include "routing/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vorpalog {
namespace {

// Differs from a value of 0: "089" reads as 0, while "0x" has no value at all.
constexpr std::optional<std::int32_t> kNone = std::nullopt;

TEST(ParseInt, FollowsTheIntegerRule) {
  using namespace std::string_literals;
  // A leading 0 selects octal, so "0123" is 64 + 16 + 3 = 83 and "089" stops at the 8. Large
  // values wrap modulo 2^32: 9999999999 - 2 * 4294967296 = 1410065407. The literals with \xA0 and
  // \0 are split so that the escape does not take in the 5; the s suffix keeps the NUL in the
  // string.
  const struct {
    std::string text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"41", 41},
      {"0x29", 41},
      {"051", 41},
      {"0123", 83},
      {"089", 0},
      {"09", 0},
      {" -3", -3},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"017", 15},
      {"12abc", 12},
      {"123456789", 123456789},
      {"1234567890", 1234567890},
      {"12345678x", 12345678},
      {"9999999999", 1410065407},
      {"0", 0},
      {"-0x10", -16},
      {"\t\n\v\f\r 5", 5},
      {"4294967295", -1},
      {"0xFFFFFFFF", -1},
      {"2147483648", INT32_MIN},
      {"99999999999", 1215752191},
      {"abc", kNone},
      {"", kNone},
      {"0x", kNone},
      {"0xg", kNone},
      {"0x,", kNone},
      {"- 3", kNone},
      {"-", kNone},
      {"\xA0"
       "5",
       kNone},
      {"\0"
       "5"s,
       kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_int(c.text), c.value) << "'" << c.text << "'";
}

// Short decimals are read by a path of their own: every text of one to four bytes over the bytes
// that matter to the rule (digits at both ends of their range, the bytes beside them, a sign, a
// blank, a hexadecimal prefix) reads as the rule's general reading gives it.
TEST(ParseInt, ShortTextsReadAsTheGeneralRuleReadsThem) {
  constexpr std::string_view kBytes = "0159/:+ xa\xB0";
  std::string text;
  // A failed ASSERT leaves only this lambda, so the loops go on to the next text.
  const auto check = [&] {
    std::size_t pos = 0;
    const std::optional<std::int32_t> general = parse_int_at(text, pos);
    ASSERT_EQ(parse_int(text), general) << "'" << text << "'";
  };
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i)
      count *= kBytes.size();
    for (std::size_t n = 0; n < count; ++n) {
      text.clear();
      // The digits of n in base 11, lowest first, pick the bytes: for length 2, n = 13 gives
      // indexes 2 and 1, the text "51".
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kBytes.size())
        text += kBytes[rest % kBytes.size()];
      check();
    }
  }
}

TEST(ParseRegistration, ReadsUpToTheFirstMismatch) {
  // A mismatch after the task number keeps the task and leaves the id empty, as the blank before
  // the comma in "#3 , id=250" does.
  const struct {
    std::string text;
    std::optional<std::int32_t> task;
    std::optional<std::int32_t> id;
  } cases[] = {
      {"#3, id=250", 3, 250},      {" #3,id=250", 3, 250},      {"# 3, id= 250", 3, 250},
      {"#3,\tid=250", 3, 250},     {"  #2, id=41 more", 2, 41}, {"#0x10, id=-1", 16, -1},
      {"#3 , id=250", 3, kNone},   {"#3,", 3, kNone},           {"#3, id=", 3, kNone},
      {"#3, ID=250", 3, kNone},    {"#3, id", 3, kNone},        {"x3, id=250", kNone, kNone},
      {"#", kNone, kNone},         {"", kNone, kNone},          {"2, id=41", kNone, kNone},
      {"#x, id=41", kNone, kNone},
  };
  for (const auto& c : cases) {
    const Registration reg = parse_registration(c.text);
    EXPECT_EQ(reg.task, c.task) << "'" << c.text << "'";
    EXPECT_EQ(reg.id, c.id) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace vorpalog
