#include "app/resume.h"

#include <errno.h>

#include "app/messages.h"
#include "routing/task_registry.h"

namespace vorpalog {

// A missing state is an empty one.
std::optional<Resumed> resume_from(StateStore& store, const RunOptions& options, Console& console,
                                   int& status) {
  status = kStateUnusable;
  if (const Errno error = store.lock(); error != 0) {
    console.print(error == EWOULDBLOCK ? messages::state_in_use(store.name())
                                       : messages::cannot_use_state(store.name(), error));
    return std::nullopt;
  }
  const std::uint64_t most = max_state_bytes(options.Max_Clients, options.Max_Servers);
  const StateRead read = store.read(most);
  switch (read.found) {
    case StateRead::Found::state:
      break;
    case StateRead::Found::failed:
      // A link that leads nowhere is not a missing state: the state may be on a volume not there.
      if (read.error == ENOENT) {
        if (!store.dangling_link()) return Resumed{};
        console.print(messages::state_leads_nowhere(store.name()));
        return std::nullopt;
      }
      console.print(messages::cannot_use_state(store.name(), read.error));
      return std::nullopt;
    case StateRead::Found::not_a_file:
      console.print(messages::state_not_a_file(store.name(), read.type));
      return std::nullopt;
    case StateRead::Found::too_big:
      // Larger maximums give larger states: such a state is told as one of other maximums.
      if (const auto saved = maximums_at_head(read.bytes);
          saved && *saved != std::pair(options.Max_Clients, options.Max_Servers)) {
        console.print(messages::other_maximums(store.name(), saved->first, saved->second));
        status = kOtherMaximums;
      } else {
        console.print(messages::state_too_big(store.name(), most));
      }
      return std::nullopt;
  }
  DecodedState decoded = decode_state(read.bytes);
  switch (decoded.problem) {
    case DecodedState::Problem::none:
      break;
    case DecodedState::Problem::not_a_state:
      console.print(messages::not_a_state(store.name()));
      return std::nullopt;
    case DecodedState::Problem::other_version:
      console.print(messages::state_of_another_version(store.name()));
      return std::nullopt;
    case DecodedState::Problem::damaged:
      console.print(messages::state_damaged(store.name()));
      return std::nullopt;
  }
  const ResumeState& state = decoded.state;
  if (state.max_clients != options.Max_Clients || state.max_servers != options.Max_Servers) {
    console.print(messages::other_maximums(store.name(), state.max_clients, state.max_servers));
    status = kOtherMaximums;
    return std::nullopt;
  }
  if (!fits(state.router, slot_count(state.max_clients), slot_count(state.max_servers))) {
    console.print(messages::state_damaged(store.name()));
    return std::nullopt;
  }
  return Resumed{std::move(decoded.state),
                 std::move(decoded.proper),
                 decoded.sum,
                 std::move(decoded.records),
                 decoded.records_sum,
                 decoded.records_format,
                 std::move(decoded.first_version_records)};
}

bool take_up_journal(Resumed& resumed, OutputFiles& files, StateJournal& journal, Console& console,
                     bool& doubted) {
  journal.set_state(resumed.proper);
  const Result<std::vector<std::string>> doubtful = files.resume_journal(
      {resumed.records, resumed.records_sum, resumed.records_format}, resumed.sum, journal);
  if (!doubtful.ok()) {
    console.print(messages::cannot_save_state(journal.store().name(), doubtful.error));
    return false;
  }
  // A run of the version before, killed, noted where it began to write: what it wrote cannot be
  // found by record, and is written again.
  std::vector<std::string> doubts = std::move(resumed.unfound);
  doubts.insert(doubts.end(), doubtful.value.begin(), doubtful.value.end());
  for (const std::string& name : doubts) {
    console.print(messages::lines_unchecked(name));
    doubted = true;
  }
  return true;
}

Result<std::vector<Generation>> first_generation(const GrowingLog& log) {
  const LogFile file = log.file();
  if (file.fd.get() < 0) return {{}, errno};
  const std::optional<Generation> generation = generation_of(file, Generation::Stage::reading, 0);
  if (!generation) return {{}, EIO};
  return {{*generation}};
}

Errno save_state(StateJournal& journal, OutputFiles& files, const RunOptions& options,
                 const LineRouter& router, const std::optional<std::vector<Generation>>& input,
                 const std::function<bool()>& still_read) {
  // Marks that could not be taken of a log truncated since the last read: no failure to save.
  if (!input) return still_read && !still_read() ? kLogChanged : Errno(EIO);
  files.flush();  // which may be where a line is lost
  if (files.lines_lost()) return kLinesLost;
  if (const Errno error = files.sync(); error != 0) return error;
  // A copy and truncate between the last read and the marks taken of the log, with the new log
  // written past where the reading stands, gave the marks the new log's bytes: a state saved
  // with them would go on in the new log at the old one's position.
  if (still_read && !still_read()) return kLogChanged;
  std::string proper =
      encode_state({*input, options.Max_Clients, options.Max_Servers, router.state()});
  const std::uint64_t sum = state_sum(proper);
  // A killed run's lines that this run has not reached yet stay to be skipped by the next run.
  std::string records = files.records_for_new_state(sum);
  if (const Errno error = journal.store().replace(proper + records); error != 0) return error;
  journal.set_state(std::move(proper));
  files.state_saved(sum, std::move(records));
  return 0;
}

}  // namespace vorpalog
