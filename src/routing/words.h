// The words of the tool's own record lines (the state and its journal): split at single blanks,
// numbers read whole or not at all.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorpalog {

inline std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The whole of `word` as a number in `base`; false, `value` unchanged or not, when it is not one.
template <class Integer>
bool read_number(std::string_view word, Integer& value, int base = 10) {
  const char* end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, value, base);
  return error == std::errc() && stop == end && !word.empty();
}

}  // namespace vorpalog
