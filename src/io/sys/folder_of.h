// The folder a file's name is in, as the name gives it.
#pragma once

#include <string>
#include <string_view>

namespace vorpalog {

// "." for a bare name, "/" for one at the root; no link is followed and no call is made.
inline std::string folder_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(name.substr(0, slash));
}

}  // namespace vorpalog
