// One line of the input as the router sees it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorpalog {

// A line is looked at only in its first 4095 bytes in memory (its line break counted as one
// byte): brackets, ids and registrations further on are not seen. The bytes beyond still
// follow the line wherever it goes.
constexpr std::size_t kReadLimit = 4095;

// A line without its line break. A line too long for the reader's buffer arrives in pieces:
// the first carries the first kReadLimit bytes at least, the later ones are continuations.
struct LineView {
  std::string_view text;
  bool line_break = false;    // the line (or its last piece) ended with a line break
  bool continuation = false;  // a later piece of a line whose first piece came before
};

}  // namespace vorpalog
