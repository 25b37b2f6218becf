// One line of the input as the router sees it.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorpalog {

// A line is looked at only in its first 4095 bytes in memory (its line break counted as one
// byte): brackets, ids and registrations further on are not seen. The bytes beyond still
// follow the line wherever it goes.
constexpr std::size_t kReadLimit = 4095;

// The byte that ends a line, in the input and in the files (after a carriage return there).
constexpr char kLineFeed = '\n';
// Ctrl-Z: the home platform's end-of-file mark. A final one is not read from an input file, and
// is taken off an output file before it is appended to.
constexpr char kEndOfFileMark = '\x1A';

// A line without its line break. A line too long for the reader's buffer arrives in pieces:
// the first carries the first kReadLimit bytes at least, the later ones are continuations.
struct LineView {
  std::string_view text;
  bool line_break = false;    // the line (or its last piece) ended with a line break
  bool continuation = false;  // a later piece of a line whose first piece came before
};

}  // namespace vorpalog
