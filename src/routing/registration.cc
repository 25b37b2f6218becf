#include "routing/registration.h"

#include <array>
#include <cstddef>

#include "routing/fold.h"

namespace vorpalog {
namespace {

struct Phrase {
  TaskKind kind;
  std::string_view text;
  std::size_t parameters_offset;  // from the phrase to its " #task, id=id"
};

constexpr std::array<Phrase, 2> kPhrases{{
    {TaskKind::Client, "started client", 14},
    {TaskKind::Server, "started server", 15},
}};

}  // namespace

std::optional<Announcement> find_announcement(std::string_view text) {
  for (const Phrase& phrase : kPhrases) {
    const std::int32_t at = find_folded(text, phrase.text);
    if (at < 0) continue;
    const std::size_t from = static_cast<std::size_t>(at) + phrase.parameters_offset;
    return Announcement{phrase.kind,
                        parse_registration(from < text.size() ? text.substr(from) : "")};
  }
  return std::nullopt;
}

}  // namespace vorpalog
