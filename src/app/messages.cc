/*
 * Holds the words the program shows its user: fixed texts as constants, and functions that fit
 * names, byte positions, counts and error numbers into a sentence and return it as a new string.
 * Nothing here prints or decides whether a message is due; callers do, as GrowingRun does when it
 * hands the results to its console. Texts about a file or the state open with a newline and close
 * without one, while complaints about the command line open with the program's name and close with
 * the newline of kTryHelp. Several texts promise what the caller did or will do, so a change in
 * that behavior needs the words changed too.
 */
#include "app/messages.h"

#include <sys/stat.h>

#include <cstring>

#include "routing/log_files.h"

#ifndef VORPALOG_VERSION
#error "the build defines VORPALOG_VERSION"
#endif

namespace vorpalog::messages {
namespace {

// Macros, not constants, because the compiler joins neighbouring string literals only: kBanner and
// kHelp are put together that way. VORPALOG_VERSION must therefore be defined as a quoted string,
// not as a bare number.
#define VORPALOG_TITLE "Vorpa 0.9.3 LOGFile Splitter v" VORPALOG_VERSION
#define VORPALOG_AUTHORS "the vorpalog developers"

// Brings the newline that ends a command line complaint, so a function that appends it adds none
// after it.
constexpr std::string_view kTryHelp = "Try 'vorpalog --help' for more information.\n";

// Makes the plural by adding an s, so the noun must have a regular one, and an s is added for zero
// too: 0 gives "0 lines", 1 gives "1 line", 2 gives "2 task logs".
std::string count(std::uint64_t n, std::string_view thing) {
  return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

}  // namespace

const std::string_view kBanner = "\n" VORPALOG_TITLE ", written by " VORPALOG_AUTHORS
                                 "\n"
                                 "\nOnly tested with loglevel = 5!\n";
// Tells of the positional arguments alone; the options are in kHelp.
const std::string_view kUsage =
    "\nCall: VorpaLog <Vorpa.Log> <Max_Clients> <Max_Servers>\n"
    "\nDefaults: <Vorpa.Log>   = VORPA.LOG"
    "\n          <Max_Clients> = 10"
    "\n          <Max_Servers> = 10\n";
const std::string_view kReadingStdin = "\nReading from stdin.\n";
// No newline at its end, and none at the start of kDone: printed one after the other they share a
// line, "Working...Done.". kInterrupted brings its own newline and so starts a new one.
const std::string_view kWorking = "\nWorking...";
const std::string_view kDone = "Done.";
const std::string_view kInterrupted = "\nInterrupted.";
// A view of a literal, so it takes no memory to make. A message built as a std::string could fail
// to be made just when this one is needed.
const std::string_view kOutOfMemory = "vorpalog: out of memory\n";

// At most 80 columns a line, so that it reads whole in a terminal of the usual size.
const std::string_view kHelp = VORPALOG_TITLE
    ", written by " VORPALOG_AUTHORS
    "\n"
    "\n"
    "Usage: vorpalog [-C DIR] [--resume [--state FILE]] [--follow]\n"
    "                [--rotated-in DIR] [-q] [--summary] [--]\n"
    "                [<Vorpa.Log> [<Max_Clients> [<Max_Servers>]]]\n"
    "       vorpalog --help | -h | --version\n"
    "Defaults: <Vorpa.Log> = vorpa.log, <Max_Clients> = 10, <Max_Servers> = 10\n"
    "\n"
    "Splits the interleaved log of the Vorpa 0.9.3 mailer into one log per client\n"
    "task, one per server task and a main log, in the current directory.\n"
    "\n"
    "  <Vorpa.Log>    the log to read; NONE, in any letter case, or - reads standard\n"
    "                 input; a relative name is taken from where the command started\n"
    "  <Max_Clients>  the highest client task number kept apart\n"
    "  <Max_Servers>  the highest server task number kept apart\n"
    "  -C DIR, --directory=DIR\n"
    "                 write the split logs into DIR, as if started there\n"
    "  --resume       go on where the last run over this log stopped, and save\n"
    "                 where this one stops; a last line without its end waits\n"
    "  --state FILE, --state=FILE\n"
    "                 keep that state in FILE (default: vorpalog.state, in DIR)\n"
    "  --follow       after the log's end, wait for more, through rotations, until\n"
    "                 a stop signal; the split logs follow their names, and SIGHUP\n"
    "                 opens them again\n"
    "  --rotated-in DIR, --rotated-in=DIR\n"
    "                 rotation moves the log's generations into DIR (default: the\n"
    "                 log's own directory)\n"
    "  -q, --quiet    print only problems (failures, tasks out of range), for cron\n"
    "  --summary      end with the line counts, also off a terminal\n"
    "  --             end of the options: what follows is positional\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "An argument that names an existing file, or a number, is not an option, but\n"
    "for --, and for -h, --help or --version as the only argument.\n"
    "\n"
    "Files, in the current directory or DIR, appended to and created when missing:\n"
    "  vorpac<N>.log  the lines of client task N\n"
    "  vorpas<N>.log  the lines of server task N\n"
    "  vorpam.log     every other line that holds both a [ and a ]\n"
    "\n"
    "Exit status:\n"
    "  0      every line was written\n"
    "  1      a write failed, the input could not be read to its end, a generation\n"
    "         of the log to read on is nowhere, or the state could not be used or\n"
    "         saved\n"
    "  2      an unknown option, -C without a directory, --state without a name or\n"
    "         without --resume, --resume or --follow on standard input, or maximums\n"
    "         other than the state's\n"
    "  255    the input, the directory of -C or vorpam.log could not be opened, or\n"
    "         memory ran out\n"
    "  128+N  stopped by signal N; on SIGINT, SIGTERM, SIGHUP (but with --follow),\n"
    "         SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM or SIGXCPU after writing out every\n"
    "         line read so far\n"
    "\n"
    "The manual: man vorpalog (in the source tree: man -l docs/vorpalog.1)\n";

const std::string_view kVersion = "vorpalog " VORPALOG_VERSION
                                  "\n"
                                  "Written by " VORPALOG_AUTHORS ".\n";

// Takes no error number, so it names the file but not the cause, unlike cannot_read.
std::string cannot_open(std::string_view name) {
  return "\nCan't open " + std::string(name) + " in current directory.";
}

std::string cannot_open_task_log(std::string_view name) {
  return "\nCannot write to " + std::string(name) + "!";
}

// The error is an errno value, which the caller must take before another call can change it. The
// text of strerror is copied into the result at once, since a later strerror may reuse its buffer.
std::string cannot_write(std::string_view name, Errno error) {
  return "\nCannot write to " + std::string(name) + ": " + std::strerror(error) + "!";
}

// The error told is that of the write that failed and left the piece, not that of the attempt to
// take it back.
std::string piece_left(std::string_view name, Errno error) {
  return "\n" + std::string(name) + " holds a piece of a line: the write that failed (" +
         std::strerror(error) + ") could not be taken back!";
}

std::string long_line_lost(std::string_view name, Errno error) {
  return "\nCannot keep a long line for " + std::string(name) +
         " until its end: " + std::strerror(error) + "! The line is lost.";
}

std::string lines_unchecked(std::string_view name) {
  return "\nThe lines a stopped run wrote for " + std::string(name) +
         " could not all be found where it wrote them: some lines may be twice!";
}

// An error of 0 means that no call failed: the file was written on since, and strerror(0) would
// name no cause. Both branches are made std::string so that the conditional has one type, and the
// parentheses keep it apart from the joining around it.
std::string not_taken_back(std::string_view name, Errno error) {
  return "\nCannot take this run's lines back out of " + std::string(name) +
         (error != 0 ? ": " + std::string(std::strerror(error))
                     : std::string(", written on since")) +
         "! Some lines may be in it twice.";
}

std::string cannot_read(std::string_view name, Errno error) {
  return "\nCannot read " + std::string(name) + ": " + std::strerror(error) + "!";
}

// Fixed words stand where the cause would: a file that gets shorter makes reads end early instead
// of failing, so there is no errno to put into words.
std::string input_shrank(std::string_view name) {
  return "\nCannot read " + std::string(name) + ": File shrank while it was read!";
}

std::string cannot_enter(std::string_view directory, Errno error) {
  return "\nCan't change to directory " + std::string(directory) + ": " + std::strerror(error) +
         ".";
}

std::string unknown_option(std::string_view option) {
  return "vorpalog: unknown option " + std::string(option) + "\n" + std::string(kTryHelp);
}

// The option is repeated as it is passed in, so one text serves both the short and the long
// spelling.
std::string missing_directory(std::string_view option) {
  return "vorpalog: option " + std::string(option) + " needs a directory\n" + std::string(kTryHelp);
}

std::string missing_state(std::string_view option) {
  return "vorpalog: option " + std::string(option) + " needs a file name\n" + std::string(kTryHelp);
}

std::string state_alone() {
  return "vorpalog: --state names the state of --resume, which is not given\n" +
         std::string(kTryHelp);
}

// The option is a parameter because both --resume and --follow need a file that can be found again
// or waited on.
std::string standard_input_with(std::string_view option) {
  return "vorpalog: " + std::string(option) +
         " needs a log file: standard input cannot be found again, nor waited on for more\n" +
         std::string(kTryHelp);
}

std::string not_a_regular_log(std::string_view name) {
  return "\n" + std::string(name) + " is not a regular file: --resume and --follow need one.";
}

std::string state_in_use(std::string_view state) {
  return "\nAnother run goes on from " + std::string(state) +
         " in this folder: this one does nothing.";
}

std::string cannot_use_state(std::string_view state, Errno error) {
  return "\nCannot use " + std::string(state) + ": " + std::strerror(error) + "!";
}

// The type must be the file type bits alone, st_mode & S_IFMT. With permission bits left in, as in
// S_IFIFO | 0644, no comparison would match and a FIFO would be told as "not a regular file". A
// link shows as S_IFLNK only to a check that does not follow it, such as lstat.
std::string state_not_a_file(std::string_view state, unsigned type) {
  const std::string_view what = type == S_IFIFO    ? "a FIFO"
                                : type == S_IFDIR  ? "a folder"
                                : type == S_IFSOCK ? "a socket"
                                : type == S_IFLNK  ? "a link that was put there during the run"
                                : type == S_IFCHR || type == S_IFBLK ? "a device"
                                                                     : "not a regular file";
  return "\nCannot use " + std::string(state) + ": it is " + std::string(what) +
         ", and a state is a regular file: move it away, or name another file with --state.";
}

// The advice names an empty folder because removing the link also gives up the place where the
// last run stopped: the next run then reads the log from its start, and split logs that are
// appended to would get the same lines again.
std::string state_leads_nowhere(std::string_view state) {
  return "\nCannot use " + std::string(state) +
         ": it is a link that leads nowhere, maybe to a volume not mounted: mount it, or remove "
         "the link and split the log into an empty folder, or name another file with --state.";
}

// The limit is passed in, not fixed here, because it goes with the maximums of this run: the same
// file may fit under larger ones.
std::string state_too_big(std::string_view state, std::uint64_t most) {
  return "\nCannot use " + std::string(state) + ": it is larger than the " + std::to_string(most) +
         " bytes that a state saved with these maximums can hold: move it away, or name another "
         "file with --state.";
}

std::string not_a_state(std::string_view state) {
  return "\n" + std::string(state) +
         " is not a state that vorpalog saved: move it away, or name another file with --state.";
}

std::string state_of_another_version(std::string_view state) {
  return "\n" + std::string(state) +
         " was saved by another version of vorpalog: go on with that version, or move it away and "
         "split the log into an empty folder.";
}

// Without a position the log can only be read from its start, hence the empty folder: in the old
// one the lines already split would be appended a second time.
std::string state_damaged(std::string_view state) {
  return "\n" + std::string(state) +
         " is damaged, so where the last run stopped is not known: move it away and split the log "
         "into an empty folder.";
}

// Clients come first, then servers. Both are std::int32_t, so a call with the two swapped compiles
// and tells the user the wrong maximums to go on with.
std::string other_maximums(std::string_view state, std::int32_t clients, std::int32_t servers) {
  return "\n" + std::string(state) + " was saved with the maximums " + std::to_string(clients) +
         " and " + std::to_string(servers) +
         ": go on with those, or name another state with --state.";
}

// The second sentence is true only while a failed save leaves the earlier state whole; the code
// that saves has to keep to that.
std::string cannot_save_state(std::string_view state, Errno error) {
  return "\nCannot save " + std::string(state) + ": " + std::strerror(error) +
         "! The next run goes on from the state saved before.";
}

// The file is the split log about to be written, not the state, while the error comes from noting
// its start in the state.
std::string cannot_note_start(std::string_view file, Errno error) {
  return "\nCannot note in the state where this run begins to write " + std::string(file) + ": " +
         std::strerror(error) + "! Those lines are not written.";
}

std::string lines_left_for_next_run(std::string_view state) {
  return "\nSome lines of this run are in no file: it writes no more, and " + std::string(state) +
         " stays as it was saved last, so that the next run with --resume writes them.";
}

// The generations must come oldest first and must not be empty, since front() of an empty vector
// is undefined. The position belongs to the first one only. With vorpa.log, the generations a and
// b, and 120, it says that a is read from byte 120 to its end, then b whole, then vorpa.log from
// its start.
std::string rotated(std::string_view log, const std::vector<std::string>& generations,
                    std::uint64_t from) {
  std::string text = "\n" + std::string(log) + " was rotated: " + generations.front() +
                     " is read from byte " + std::to_string(from) + " to its end, then ";
  // Starts at 1 because the first generation is already in the text. Each piece ends in "then ",
  // which the next name or the log's own completes; with a single generation nothing is added.
  for (std::size_t i = 1; i < generations.size(); ++i)
    text += generations[i] + " whole, then ";
  return text + std::string(log) + " from its start.";
}

// The position is where reading would have gone on, so it must be passed before it is set back to
// 0, as GrowingRun::read_copy_of_seen does.
std::string rotated_away(std::string_view log, std::uint64_t from) {
  return "\n" + std::string(log) +
         " was truncated, and no copy of it holds what was not read "
         "yet: lines written to it after byte " +
         std::to_string(from) + " may have been missed. " + std::string(log) +
         " is read from its start.";
}

// The position is the one noted when the renamed log had been read to its end.
// GrowingRun::note_late_writes calls this only when the file is larger now, so the bytes past it
// were not read.
std::string written_after_rotation(std::string_view file, std::uint64_t from) {
  return "\n" + std::string(file) + " was written on after byte " + std::to_string(from) +
         ", where it was read to its end after its rotation and the new log was read on: lines "
         "written to it since may have been missed.";
}

// The number is a count of bytes from the log's start, and GrowingRun asks for this message only
// when it is not 0.
std::string read_again(std::string_view log, std::uint64_t bytes) {
  return "\n" + std::string(log) +
         " was copied, and may have been truncated since and begun with the same " +
         std::to_string(bytes) + " bytes as before: they are read again, so that none is lost, " +
         "and the lines among them may be twice in the split logs.";
}

// The order matters: first the file that is read now, then the one it equals, which was written
// earlier. Swapped, the message would blame the wrong file for the doubled lines.
std::string read_alike(std::string_view file, std::string_view like) {
  return "\n" + std::string(file) + " holds just the bytes of " + std::string(like) +
         ", and was written after it: a later generation with the same lines, or a copy of it. " +
         "It is read, so that none is lost, and its lines may be twice in the split logs.";
}

// Differs from read_alike in that the file is the older one and matches only the beginning of the
// log, which may hold more.
std::string read_like_log_start(std::string_view file, std::string_view log) {
  return "\n" + std::string(file) + " holds just the first bytes of " + std::string(log) +
         ", and was written before it: a generation of its own that the log, truncated since, " +
         "begins like, or a copy of the log not made whole yet. It is read, so that none is " +
         "lost, and its lines may be twice in the split logs.";
}

// The log's name stands for the generation too, because the name it has after rotation is what
// could not be found; the inode helps the user to look for it. "Nothing was read" holds because
// GrowingRun::run returns before it opens a reader when the plan has a generation missing.
std::string generation_missing(std::string_view log, std::uint64_t inode, std::uint64_t from,
                               std::string_view folders, std::string_view state) {
  // An inode of 0 means that none is known, and the note is left out; 42 gives " (inode 42)".
  const std::string which = inode != 0 ? " (inode " + std::to_string(inode) + ")" : "";
  return "\nThe log read last, " + std::string(log) + " as it was before a rotation" + which +
         ", is nowhere in " + std::string(folders) + ": lines written to it after byte " +
         std::to_string(from) +
         " may be missing. It may have been removed, moved to another folder (give that one with "
         "--rotated-in), or compressed other than with gzip. Nothing was read; " +
         std::string(state) +
         " is left as it was, to go on from once the log is back (remove it to read " +
         std::string(log) + " from its start instead).";
}

// GrowingRun marks such a change only when it does not follow. The words promise that the lines
// are taken back and the state is kept, so the caller must do both.
std::string log_changed_under_run(std::string_view log, std::string_view state) {
  return "\n" + std::string(log) +
         " no longer begins as it did when this run began to read it: it was rotated meanwhile, "
         "and what was read last may be of the new log. This run's lines are taken back, and " +
         std::string(state) + " is left as it was.";
}

// The interval is written into the words and not taken from a constant: whoever changes how often
// the new log is tried must change it here as well.
std::string cannot_read_rotated(std::string_view log, Errno error) {
  return "\nCannot read the new " + std::string(log) + ": " + std::strerror(error) +
         "! The old one is read on meanwhile; the new one is tried again every second.";
}

// Gives no byte position, unlike rotated: the old log was read to its end and the new one begins
// at 0.
std::string reopened(std::string_view log) {
  return "\n" + std::string(log) +
         " was rotated: the old one was read to its end, the new one is "
         "read from its start.";
}

std::string waiting_for_log(std::string_view log) {
  return "\n" + std::string(log) + " is not there yet: it is read once it appears.";
}

// The slot count is one more than the highest task number allowed: with 11, task 10 is the last
// one kept apart. It is 64 bits wide so that one past the largest 32-bit task number still fits.
std::string task_not_supported(std::int32_t number, std::int64_t slot_count) {
  return "\nTask " + std::to_string(number) + " not supported, only tasks < " +
         std::to_string(slot_count) + "!";
}

// With 6 lines, 3 of them to 2 task logs, 2 to the main log and 1 dropped, it reads "6 lines read:
// 3 to 2 task logs, 2 to", the main log's name, then "1 dropped without brackets.". The closing
// question comes only when every line was dropped; the test for 0 lines keeps it away from an
// empty input, where both counts are 0 and would match.
std::string summary(const RouteCounts& counts, std::uint64_t task_files, bool writes_failed) {
  // A line lost in a failed write is counted where it was going; the messages above tell.
  return count(counts.lines(), "line") + " read: " + std::to_string(counts.to_task_logs) + " to " +
         count(task_files, "task log") + ", " + std::to_string(counts.to_main_log) + " to " +
         std::string(kMainLogName) + ", " + std::to_string(counts.dropped) +
         " dropped without brackets" + (writes_failed ? "; some writes failed, see above." : ".") +
         // A file of another program's, say: the run went through, but split nothing.
         (counts.lines() != 0 && counts.dropped == counts.lines()
              ? " No line held a task's id in brackets: is it the mailer's log?"
              : "");
}

}  // namespace vorpalog::messages
