#include "app/help.h"

#include "app/messages.h"

namespace vorpalog {

std::optional<std::string_view> requested_text(std::span<const char* const> arguments) {
  if (arguments.size() != 1) return std::nullopt;
  const std::string_view argument = arguments[0];
  if (argument == "--help" || argument == "-h") return messages::kHelp;
  if (argument == "--version") return messages::kVersion;
  return std::nullopt;
}

}  // namespace vorpalog
