// Every text the tool prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/sys/result.h"
#include "routing/line_router.h"

namespace vorpalog::messages {

// Most messages begin with a line break and end without one, so that they interrupt the
// "Working..." line; a terminal gets a line break after the last one.
extern const std::string_view kBanner;  // with the note on the log level
extern const std::string_view kUsage;
extern const std::string_view kReadingStdin;
extern const std::string_view kWorking;
extern const std::string_view kDone;
extern const std::string_view kInterrupted;
extern const std::string_view kOutOfMemory;  // on standard error
extern const std::string_view kHelp;
extern const std::string_view kVersion;

// "\nCan't open NAME in current directory.", for the input and the main log.
std::string cannot_open(std::string_view name);
// "\nCannot write to NAME!", for a task log that cannot be opened.
std::string cannot_open_task_log(std::string_view name);
// "\nCannot write to NAME: REASON!"
std::string cannot_write(std::string_view name, Errno error);
// "\nNAME holds a piece of a line: the write that failed (REASON) could not be taken back!"
std::string piece_left(std::string_view name, Errno error);
// "\nCannot keep a long line for NAME until its end: REASON! The line is lost."
std::string long_line_lost(std::string_view name, Errno error);
// Going on after a killed run, the file could not be read to leave out the lines it holds.
std::string lines_unchecked(std::string_view name);
std::string not_taken_back(std::string_view name, Errno error);
// "\nCannot read NAME: REASON!"
std::string cannot_read(std::string_view name, Errno error);
// "\nCannot read NAME: File shrank while it was read!"
std::string input_shrank(std::string_view name);
// "\nCan't change to directory NAME: REASON.", for -C.
std::string cannot_enter(std::string_view directory, Errno error);

// In place of a run, each ending with a line break and a hint to --help.
std::string unknown_option(std::string_view option);
std::string missing_directory(std::string_view option);
std::string missing_state(std::string_view option);
std::string state_alone();
std::string standard_input_with(std::string_view option);

// Resuming and following a log, each with the state's or the log's name.
std::string not_a_regular_log(std::string_view name);
std::string state_in_use(std::string_view state);
std::string cannot_use_state(std::string_view state, Errno error);
// `type`: the S_IFMT bits of what the state's name leads to.
std::string state_not_a_file(std::string_view state, unsigned type);
// The state's name is a link to nothing: what it leads to may be on a volume not mounted.
std::string state_leads_nowhere(std::string_view state);
std::string state_too_big(std::string_view state, std::uint64_t most);
std::string not_a_state(std::string_view state);
std::string state_of_another_version(std::string_view state);
std::string state_damaged(std::string_view state);
std::string other_maximums(std::string_view state, std::int32_t clients, std::int32_t servers);
std::string cannot_save_state(std::string_view state, Errno error);
// A write-out whose start cannot be noted is not made: a kill after it would leave its lines
// to be written again.
std::string cannot_note_start(std::string_view file, Errno error);
// Lines of the run are in no file: the run writes no more, and saves no state past them.
std::string lines_left_for_next_run(std::string_view state);
// The generations read before the log itself, oldest first, the first from byte `from`.
std::string rotated(std::string_view log, const std::vector<std::string>& generations,
                    std::uint64_t from);
std::string rotated_away(std::string_view log, std::uint64_t from);
// A rotated log written on after the follower read it to its end and went on to the new one.
std::string written_after_rotation(std::string_view file, std::uint64_t from);
// A copy of the log holds just what was read, and the log holds those bytes again and more: it
// went on, or was truncated and began anew with the same bytes. Read again from its start.
std::string read_again(std::string_view log, std::uint64_t bytes);
// A rotated `file` holds just the bytes of `like`, a generation read before, and was written
// after it: read as a generation of its own.
std::string read_alike(std::string_view file, std::string_view like);
// A rotated `file` holds just the first bytes of the log, and was last written before it: a
// generation the log begins like, or a copy not made whole. Read as a generation of its own.
std::string read_like_log_start(std::string_view file, std::string_view log);
// A generation the state knows, last in file `inode` (0: not known), is in none of `folders`:
// nothing was read.
std::string generation_missing(std::string_view log, std::uint64_t inode, std::uint64_t from,
                               std::string_view folders, std::string_view state);
std::string reopened(std::string_view log);
// Following a log that is not there yet.
std::string waiting_for_log(std::string_view log);
// Without following: the log was rotated while it was read.
std::string log_changed_under_run(std::string_view log, std::string_view state);
// Following: the name leads to a new log that cannot be read.
std::string cannot_read_rotated(std::string_view log, Errno error);
// "\nTask 12 not supported, only tasks < 11!"
std::string task_not_supported(std::int32_t number, std::int64_t slot_count);

// "319 lines read: 180 to 7 task logs, 130 to vorpam.log, 9 dropped without brackets.", where
// 7 is `task_files`, the task logs that received lines. With `writes_failed` it says so: the
// messages before it tell what was lost. When lines were read and none held brackets, it asks
// whether the input is the mailer's log at all.
std::string summary(const RouteCounts& counts, std::uint64_t task_files,
                    bool writes_failed = false);

}  // namespace vorpalog::messages
