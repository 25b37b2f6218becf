// The integer rule and the registration pattern " #%i, id=%i".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorpalog {

// Like parse_int, reading from `pos` and leaving `pos` after the last digit on success.
std::optional<std::int32_t> parse_int_at(std::string_view text, std::size_t& pos);

namespace detail {

// The value of the N bytes at `p` as decimal digits, and whether all of them are digits: a fixed
// count unrolls into straight code, without a branch per digit.
template <std::size_t N>
inline bool read_digits(const char* p, std::uint32_t& value) {
  std::uint32_t digits = 0;
  bool all = true;
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t digit = static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) - '0';
    all &= digit < 10;
    digits = digits * 10 + digit;
  }
  value = digits;
  return all;
}

}  // namespace detail

// Reads one integer from the start of `text`: white space (tab to carriage return, blank),
// an optional sign glued to the number, then hexadecimal after 0x, octal after a leading 0,
// else decimal. Every digit of the run is taken and the value wraps modulo 2^32, so
// "4294967295" reads as -1. False, and `value` left alone, when no digit of the base follows.
inline bool parse_int(std::string_view text, std::int32_t& value) {
  // Every line has an id, mostly a short plain decimal: such text is read here, inline, without
  // the rule's other steps. Nine digits cannot wrap, so the value is the rule's own.
  if (!text.empty() && text.size() <= 9 && text[0] >= '1' && text[0] <= '9') {
    std::uint32_t digits = 0;
    // Ids of up to four digits, nearly all of them, all digits: in straight code.
    bool read = false;
    switch (text.size()) {
      case 1:
        read = detail::read_digits<1>(text.data(), digits);
        break;
      case 2:
        read = detail::read_digits<2>(text.data(), digits);
        break;
      case 3:
        read = detail::read_digits<3>(text.data(), digits);
        break;
      case 4:
        read = detail::read_digits<4>(text.data(), digits);
        break;
      default:
        break;
    }
    if (!read) {
      digits = 0;
      std::uint32_t digit = 0;
      for (const char *p = text.data(), *end = p + text.size();
           p != end && (digit = static_cast<std::uint32_t>(*p - '0')) < 10; ++p) {
        digits = digits * 10 + digit;
      }
    }
    value = static_cast<std::int32_t>(digits);
    return true;
  }
  std::size_t pos = 0;
  const std::optional<std::int32_t> read = parse_int_at(text, pos);
  if (read) value = *read;
  return read.has_value();
}

inline std::optional<std::int32_t> parse_int(std::string_view text) {
  std::int32_t value = 0;
  if (parse_int(text, value)) return value;
  return std::nullopt;
}

struct Registration {
  std::optional<std::int32_t> task;
  std::optional<std::int32_t> id;
};

// Reads " #%i, id=%i" from the start of `text`, byte for byte, and stops at the first step that
// fails: what was read before it stays, what comes after it is absent.
Registration parse_registration(std::string_view text);

}  // namespace vorpalog
