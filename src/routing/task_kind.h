// The two kinds of task the mailer runs.
#pragma once

#include <cstddef>

namespace vorpalog {

// Clients make outgoing calls, servers take incoming ones. The kinds never share a slot or a
// file; where both claim a line, the client wins.
enum class TaskKind { Client, Server };

constexpr std::size_t kind_index(TaskKind kind) {
  return static_cast<std::size_t>(kind);
}

}  // namespace vorpalog
