// What a run saves for the next run over the same growing log, and the record of the files it
// writes to meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/generations.h"
#include "routing/router_state.h"

namespace vorpalog {

struct ResumeState {
  // The generations of the log the runs have begun to read, oldest first, and the last ones they
  // finished: which files they are, and where the run stopped in the one it read last.
  std::vector<Generation> input;
  std::int32_t max_clients = 10;
  std::int32_t max_servers = 10;
  RouterState router;

  bool operator==(const ResumeState&) const = default;
};

// The state file: the state, then one record for each file that a run went on to write to,
// appended at its first write: where its bytes in that file begin. A run that is killed leaves
// them, and the next one, which starts from the same state, finds its lines there.
std::string encode_state(const ResumeState& state);
std::string encode_written_from(std::string_view name, std::uint64_t size);

struct DecodedState {
  enum class Problem { none, not_a_state, other_version, damaged };
  Problem problem = Problem::none;
  ResumeState state;
  // Per file, where the first run since the state began to write to it. A record torn by a
  // crash, and what follows it, is left out: that can only repeat lines.
  std::map<std::string, std::uint64_t> written_from;
  // Bytes follow the last record read: records appended after them would not be read either.
  bool records_cut = false;
};
DecodedState decode_state(std::string_view bytes);

// The most bytes a state file saved with these maximums can hold, generously counted: a bigger
// file is no state of theirs, and is not read.
std::uint64_t max_state_bytes(std::int32_t max_clients, std::int32_t max_servers);
// The most generations a state holds: the finished ones kept, the one read, and those a line
// whose end has not come was begun in, one per rotation while it waits.
constexpr std::size_t kGenerationsMost = 256;

// The maximums named in the first bytes of a state file of this version, when they are there as
// written: a state too big for the command line's maximums may be one of larger maximums.
std::optional<std::pair<std::int32_t, std::int32_t>> maximums_at_head(std::string_view head);

}  // namespace vorpalog
