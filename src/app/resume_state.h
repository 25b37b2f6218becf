// What a run saves for the next run over the same growing log, and the record of the files it
// writes to meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "io/growing_log.h"
#include "routing/router_state.h"

namespace vorpalog {

struct ResumeState {
  LogMark input;  // where the run stopped in its input, and which input that was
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
// rewritten, one record per file, once it passes max(256 KiB, four times that), and the
// records of one batch of write-outs may come before the rewrite.
std::uint64_t max_journal_bytes(std::int32_t max_clients, std::int32_t max_servers);

struct DecodedState {
  enum class Problem { none, not_a_state, other_version, damaged };
  Problem problem = Problem::none;
  ResumeState state;
  std::string proper;  // the state's own lines, through its sum
  std::uint64_t sum = 0;
  std::string records;  // what follows them: the journal
};
DecodedState decode_state(std::string_view bytes);

}  // namespace vorpalog
