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

#include "io/input/generations.h"
#include "io/state/journal.h"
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

// The state file: the state, ending with its sum, then the journal's records of what runs since
// that state wrote (io/journal), each checked under that sum. A run that is killed leaves them,
// and the next one, which starts from the same state, skips what they show written.
std::string encode_state(const ResumeState& state);
// The sum of an encoded state, under which its records are made.
std::uint64_t state_sum(std::string_view encoded);

// The most bytes of records that a run leaves after a state of these maximums: the journal is
// rewritten, one record per file, once it passes max(256 KiB, eight times that), and the
// records of one batch of write-outs may come before the rewrite.
std::uint64_t max_journal_bytes(std::int32_t max_clients, std::int32_t max_servers);

struct DecodedState {
  enum class Problem { none, not_a_state, other_version, damaged };
  Problem problem = Problem::none;
  ResumeState state;
  std::string proper;  // the state's own lines, through its sum, as this version saves them
  std::uint64_t sum = 0;
  std::string records;  // what follows them: the journal
  // How the journal reads: under the sum of the state as it was read, in its version's format.
  // A state of the version before is taken up as this version's own (`proper`, `sum`), its
  // records started afresh under that: records of this format must never follow its lines.
  std::uint64_t records_sum = 0;
  JournalFormat records_format = JournalFormat::hex;
  // A state of the first version: the files for which a run killed after it noted where it began
  // to write, which this version cannot find again (its lines may be twice).
  std::vector<std::string> first_version_records;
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
