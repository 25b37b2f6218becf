// The state file of --resume over arbitrary bytes: it is read back after crashes, by other
// versions, or when another program's file has its name. Reading never fails but by saying why;
// a state read whole, written back, reads as the same state; one that fits its maximums is what
// a router restored from it knows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/resume_state.h"
#include "check.h"
#include "io/state/journal.h"
#include "routing/line_router.h"
#include "routing/task_registry.h"

namespace vorpalog::fuzz {
namespace {

class Nowhere final : public RouteOutput, public RouteEvents {
 public:
  int open_task_log(TaskKind, std::int32_t) override { return -1; }
  void append(int, std::string_view, bool) override {}
  void task_log_unopenable(TaskKind, std::int32_t) override {}
  void task_not_supported(std::int32_t, std::int64_t) override {}
};

void restore(const ResumeState& state) {
  const std::int64_t clients = slot_count(state.max_clients);
  const std::int64_t servers = slot_count(state.max_servers);
  if (!fits(state.router, clients, servers)) return;
  TaskRegistry tasks(clients, servers);
  Nowhere nowhere;
  LineRouter router(tasks, nowhere, nowhere, 0);
  router.restore(state.router);
  require(router.state() == state.router, "a router restored from a state knows another");
}

void read_back(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const DecodedState decoded = decode_state(bytes);
  if (decoded.problem != DecodedState::Problem::none) {
    require(decoded.records.empty(), "records taken from a state that cannot be trusted");
    return;
  }
  require(decoded.sum == state_sum(decoded.proper), "records checked under another sum");
  restore(decoded.state);
  const std::string again = encode_state(decoded.state);
  const DecodedState twice = decode_state(again);
  require(twice.problem == DecodedState::Problem::none && twice.state == decoded.state,
          "a state written back does not read as the same state");
  // The journal's records read one by one, under the sum and in the format of the state as it
  // was read; each, made again, reads as itself (this version makes only its own format), and
  // under the sum of another state as nothing.
  std::string_view records = decoded.records;
  const std::uint64_t seed = decoded.records_sum;
  const JournalFormat format = decoded.records_format;
  require(format == JournalFormat::decimal || seed == decoded.sum,
          "records of this version's format read under another sum");
  std::size_t used = 0;
  while (const std::optional<JournalEntry> entry =
             read_journal_entry(records, seed, used, format)) {
    const std::string_view record = records.substr(0, used);
    require(record.size() > 19 && record.back() == '\n', "a record without its end");
    const std::string_view body = record.substr(19, record.size() - 20);
    require(format == JournalFormat::decimal || journal_record(entry->kind, body, seed) == record,
            "a record made again is another");
    std::size_t other_used = 0;
    require(!read_journal_entry(record, seed + 1, other_used, format),
            "a record read under another state's sum");
    records.remove_prefix(used);
  }
}

}  // namespace
}  // namespace vorpalog::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorpalog::fuzz::read_back(data, size);
  return 0;
}
