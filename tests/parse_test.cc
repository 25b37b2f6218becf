/*
 * Two tables of texts go through parse_int and parse_registration, and each result is compared
 * with the values in the same row. A registration's task and id are checked separately, since the
 * first can be read when the second is not. The checks do not abort the loop, so one wrong row
 * does not hide later ones.
 */
#include "routing/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace vorpalog {
namespace {

constexpr std::optional<std::int32_t> kNone = std::nullopt;

TEST(ParseInt, FollowsTheIntegerRule) {
  using namespace std::string_literals;
  // Values wrap modulo 2^32: 9999999999 - 2 * 4294967296 = 1410065407. A leading 0 selects octal,
  // so "089" stops at the 8 with 0.
  const struct {
    // A std::string can hold the NUL row, which needs its s suffix to keep the bytes after the
    // NUL. The split literals stop the escapes from absorbing the 5.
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

TEST(ParseRegistration, ReadsUpToTheFirstMismatch) {
  // A mismatch keeps what was read before it: the space ahead of the comma in "#3 , id=250" costs
  // the id but not task 3.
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
