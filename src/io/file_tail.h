// Taking the last bytes off a file, or copying them to another.
#pragma once

#include <cstdint>
#include <string>

#include "io/result.h"

namespace vorpalog {

// Cuts the last `bytes` bytes off the regular file `name`; anything else is left as it is.
void cut_tail(const std::string& name, std::uint64_t bytes);

// Appends the last `bytes` bytes of the file `name` to `to`, whole or not at all: a regular file
// `to` is cut back to its size before when the copy fails.
Errno copy_tail(const std::string& name, std::uint64_t bytes, int to);

}  // namespace vorpalog
