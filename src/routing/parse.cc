/*
 * Reads integers and registrations by moving a position through the text. A number or literal that
 * does not match leaves the position where it was, so parse_registration can stop at the first
 * mismatch and return the fields it already has.
 */
#include "routing/parse.h"

namespace vorpalog {
namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Value of `c` as a digit of any base up to 16, or 16 for a byte that is no digit.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos]))
    ++pos;
}

bool take(std::string_view text, std::size_t& pos, std::string_view literal) {
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

}  // namespace

std::optional<std::int32_t> parse_int_at(std::string_view text, std::size_t& pos) {
  std::size_t at = pos;
  skip_space(text, at);
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // "0x1F" gives 31 and "-010" gives -8; "08" gives 0, since reading stops at the 8, which is no
  // octal digit.
  unsigned base = 10;
  if (at < text.size() && text[at] == '0') {
    const bool hex = at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X');
    base = hex ? 16 : 8;
    if (hex) at += 2;  // the prefix is no digit; the 0 of an octal number is
  }
  const std::size_t first_digit = at;
  std::uint32_t value = 0;
  for (unsigned d = 0; at < text.size() && (d = digit_value(text[at])) < base; ++at) {
    value = value * base + d;
  }
  // A lone sign, or "0x" with no digit after it, fails here with `pos` still before the white
  // space.
  if (at == first_digit) return std::nullopt;
  pos = at;
  // Negating as unsigned wraps, where negating a signed value could overflow.
  return static_cast<std::int32_t>(negative ? 0u - value : value);
}

Registration parse_registration(std::string_view text) {
  Registration result;
  std::size_t pos = 0;
  skip_space(text, pos);
  if (!take(text, pos, "#")) return result;
  result.task = parse_int_at(text, pos);
  // The comma has to touch the number: "#12, id=7" gives both fields, "#12 , id=7" only the task.
  if (!result.task || !take(text, pos, ",")) return result;
  skip_space(text, pos);
  if (!take(text, pos, "id=")) return result;
  result.id = parse_int_at(text, pos);
  return result;
}

}  // namespace vorpalog
