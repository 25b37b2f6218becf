// Opening the input: a named file or standard input.
#pragma once

#include <optional>
#include <string>

#include "io/line_reader.h"
#include "io/unique_fd.h"

namespace vorpalog {

struct Input {
  UniqueFd owned;  // empty for standard input, which stays open
  InputSource source;
};

// Opens the file `name` exactly as given; nullopt, with errno set, when it cannot be opened or
// is a directory. A final 0x1A of the file is not delivered.
std::optional<Input> open_named_input(const std::string& name);

// Standard input from where it stands; every byte is delivered.
Input standard_input();

}  // namespace vorpalog
