// The state a run with --resume goes on from, and saving the state it stops at.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/resume_state.h"
#include "io/console/console.h"
#include "io/input/generations.h"
#include "io/input/growing_log.h"
#include "io/output/output_files.h"
#include "io/state/journal.h"
#include "io/state/state_store.h"
#include "routing/line_router.h"

namespace vorpalog {

struct Resumed {
  std::optional<ResumeState> state;  // none: the log is read from its start
  std::string proper;                // the state as read, through its sum
  std::uint64_t sum = 0;
  std::string records;            // the journal of the runs since
  std::uint64_t records_sum = 0;  // the sum they were made under, and their format
  JournalFormat records_format = JournalFormat::hex;
  std::vector<std::string> unfound;  // files a killed run of the first version wrote to
};

// The state file as the journal's sink: records appended after the state, or the state written
// anew with the records that replace them.
class StateJournal final : public JournalSink {
 public:
  explicit StateJournal(StateStore& store) : store_(store) {}

  StateStore& store() { return store_; }
  void set_state(std::string proper) { proper_ = std::move(proper); }

  Errno append(std::string_view record) override { return store_.append(record); }
  Errno rewrite(std::string_view records) override {
    return store_.replace(proper_ + std::string(records));
  }

 private:
  StateStore& store_;
  std::string proper_;
};

// The statuses a run ends with when it cannot go on from its state.
constexpr int kStateUnusable = 1;  // in use, unreadable, or not to be trusted
constexpr int kOtherMaximums = 2;  // saved with other maximums than the command line's

// Locks the folder of `store` and reads its state, checked against the command line. Nullopt,
// with the status to end with in `status`, when the run cannot go on; the console says why.
std::optional<Resumed> resume_from(StateStore& store, const RunOptions& options, Console& console,
                                   int& status);

// Takes up the journal of the runs killed since the state: what they wrote is left out by `files`
// as it comes again, known by their records, each checked against the files. Says which files
// may hold lines twice (then `doubted`); false when the journal cannot be started afresh, which
// the console is told.
bool take_up_journal(Resumed& resumed, OutputFiles& files, StateJournal& journal, Console& console,
                     bool& doubted);

// The log's first generation, from its start; why it cannot be told (no descriptor left, say).
Result<std::vector<Generation>> first_generation(const GrowingLog& log);

// What save_state returns when a line of the run went into no file: a state saved past it would
// lose it for good. The state stays as it was, and the next run writes the line.
constexpr Errno kLinesLost = -1;
// What it returns when `still_read` finds that the log no longer holds what was read of it: the
// generations were taken of another log. Nothing is saved.
constexpr Errno kLogChanged = -2;

// Saves where the reading stands in the log's generations, once every line before it is on disk:
// a crash of the machine can then only repeat lines, never lose one. Never past a line that is
// in no file: kLinesLost. `still_read`, when given, is asked last, after `input` was taken of the
// files and before it is saved.
Errno save_state(StateJournal& journal, OutputFiles& files, const RunOptions& options,
                 const LineRouter& router, const std::optional<std::vector<Generation>>& input,
                 const std::function<bool()>& still_read = {});

}  // namespace vorpalog
