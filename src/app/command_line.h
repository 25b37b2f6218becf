// The texts a user can ask for in place of a run.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vorpalog {

// The help for "--help" or "-h", the version for "--version", when that is the only argument;
// nullopt otherwise, and the arguments are a run's: a file named "--help" is still read, as
// long as another argument follows it or it is given as "./--help".
std::optional<std::string_view> requested_text(std::span<const char* const> arguments);

}  // namespace vorpalog
