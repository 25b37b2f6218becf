// Registration lines: how the mailer announces a task it starts.
#pragma once

#include <optional>
#include <string_view>

#include "routing/parse.h"
#include "routing/task_kind.h"

namespace vorpalog {

struct Announcement {
  TaskKind kind;
  Registration fields;  // the task number and id, each where the line gives it
};

// The task that `text` announces with "started client" or "started server" (letters in any
// case) followed by " #<task>, id=<id>"; nullopt when it holds neither phrase. A line with both
// is read for the client only. The byte right after "started server" is skipped, whatever it
// is, as the mailer's logs have always been read; the client's parameters follow its phrase.
std::optional<Announcement> find_announcement(std::string_view text);

}  // namespace vorpalog
