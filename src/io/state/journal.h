// The journal of --resume: before each write-out of a regular file, a record of where its bytes go
// and which bytes of the run's output they are; the next run after a kill skips what the records
// show written, and writes the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/sys/file_identity.h"
#include "io/sys/result.h"
#include "io/sys/write_all.h"

namespace vorpalog {

// Where the records go: after the state they follow, in the state file. `append` hands the
// kernel one record in one write (O_APPEND, not synced), so that records from the two threads
// never mix and a kill leaves at worst the last one torn; `rewrite` replaces every record after
// the state with `records`, whole, so that the journal stays small.
class JournalSink {
 public:
  virtual Errno append(std::string_view record) = 0;
  virtual Errno rewrite(std::string_view records) = 0;

 protected:
  ~JournalSink() = default;
};

// A record's text. Every record is checked by a hash seeded with the sum of the state it follows,
// so that a record torn by a kill, or one of another state, ends the journal where it stands.
// Numbers are in hex, with no leading zeros (the check and HASH in 16 digits).
//
//   w CHECK SEQ DEVICE INODE OFFSET LENGTH HASH FILE [DEST FROM TO]...
//     a write-out of LENGTH bytes hashing to HASH, at OFFSET of FILE (its device and inode, and
//     its name), which are the bytes [FROM, TO) of the output routed to each DEST since the
//     state (a line break put first is among the LENGTH bytes, and of no DEST); a DEST of "="
//     is FILE itself, whose name no file of the run takes
//   x CHECK SEQ           the write-out of record SEQ failed, or did not come: its bytes are not
//                         (all) there
//   G CHECK 0             the records after it were made ahead of their write-outs, in one write
//   g CHECK DEST          bytes of DEST were lost: what the records say after this is not whole
//   b CHECK DEST BYTES G  the first BYTES of DEST are written and were checked; G 1: after a gap
//   u CHECK DEST MAIN     the task log DEST could not be opened when the main log's output was at
//                         MAIN: its lines went to the main log as the router's own, so that a
//                         run where it opens routes otherwise from there
//
// One write-out at a time is in flight in a run (the second thread writes while the routing
// thread writes none), so that only the journal's last record can be torn; but for a group of
// records made ahead, any of which may not have come, as the records after them.
//
// The records of a state of the version before are of the decimal format: the same words, the
// numbers but the check and HASH in decimal, every DEST by its name, the check FNV-1a over the
// kind and the body, and HASH over the length's decimal digits last. They are read, not written.
enum class JournalFormat { hex, decimal };

// The name a record gives its write-out's own file among the ranges.
constexpr std::string_view kRecordsOwnFile = "=";

std::string journal_record(char kind, std::string_view body, std::uint64_t seed);
// The check of a record of `kind` with `body`, under `seed`.
std::uint64_t journal_check(char kind, std::string_view body, std::uint64_t seed,
                            JournalFormat format);
std::string journal_hex(std::uint64_t value);

// A record's text made in place at the end of `out`, word by word, with no text of its own on
// the way: a run makes one for every write-out, and a formatted word or a string put together
// for each cost the journal most of what it cost the run. The words gather on the stack and go
// to `out` in one append at the end (the string's appends, out of line, cost a record more than
// its words did); only a record too long for that goes on in `out` itself. The same text as
// journal_record.
class RecordText {
 public:
  RecordText(std::string& out, char kind, std::uint64_t seed);
  RecordText& word(std::string_view word);
  RecordText& number(std::uint64_t value);
  RecordText& hex(std::uint64_t value);
  // Bytes that are already words, each after a blank (" DEST FROM TO...").
  RecordText& words(std::string_view text) {
    put(text);
    first_ = first_ && text.empty();
    return *this;
  }
  // Checks the body and ends the record; no word may follow.
  void end();

 private:
  // Kind, blank, check, blank: the body begins after them.
  static constexpr std::size_t kHead = 19;
  // Room for a number's words or a hash, and the line feed after them.
  static constexpr std::size_t kWord = 18;

  void blank() {
    if (!first_) text_[used_++] = ' ';
    first_ = false;
  }
  // Room for `bytes` more on the stack, the words so far sent on to `out_` when there is not.
  void make_room(std::size_t bytes) {
    if (used_ + bytes > sizeof text_) spill();
  }
  void put(std::string_view bytes);
  void spill();

  std::string& out_;
  std::size_t begun_;  // where in out_ the record begins
  std::uint64_t seed_;
  bool first_ = true;
  bool spilled_ = false;  // its head, and maybe more, already in out_
  std::size_t used_ = 0;
  char text_[240];
};

// The words of a range of a write-out's record (" DEST FROM TO"), at the end of `out`: in one
// append, for a short name.
void append_range(std::string& out, std::string_view dest, std::uint64_t from, std::uint64_t to);

struct JournalWrite {
  std::uint64_t seq = 0;
  FileIdentity identity;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t hash = 0;
  std::string file;
  struct Range {
    std::string dest;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<Range> ranges;
};

struct JournalEntry {
  char kind = 0;            // 'w', 'x', 'G', 'g', 'b' or 'u'
  JournalWrite write;       // of 'w'; seq also of 'x'
  std::string dest;         // of 'g' and 'b'
  std::uint64_t bytes = 0;  // of 'b'; of 'u', the main log's position
  bool after_gap = false;   // of 'b'
};

// The record at the start of `records`; nullopt at their end, or at a record that is torn or
// not of the state `seed`. `used` is set to its length.
std::optional<JournalEntry> read_journal_entry(std::string_view records, std::uint64_t seed,
                                               std::size_t& used,
                                               JournalFormat format = JournalFormat::hex);

// Per destination, how many leading bytes of the output routed to it are known written and
// checked, and whether more may be in the files beyond them (a gap: those lines may be twice).
struct JournalTally {
  struct Dest {
    std::uint64_t written = 0;
    bool gap = false;
  };
  std::map<std::string, Dest> dests;
  // Task logs that could not be opened, and where the main log's output stood at the first time.
  std::map<std::string, std::uint64_t> unopened;

  void written(const JournalWrite::Range& range);
  void gap(const std::string& dest) { dests[dest].gap = true; }
  // The base records that say as much, for a journal started afresh under `seed`.
  std::string compact(std::uint64_t seed) const;
};

// The base record of `dest`, when there is anything to say, at the end of `out`. Of two for one
// destination, the later holds.
void append_base_record(std::string& out, std::string_view dest, const JournalTally::Dest& is,
                        std::uint64_t seed);

// What the records a killed run left say, each checked against the files in the current folder:
// a record's file is found by its identity (under its name, else among the folder's files: a
// split log renamed away), and its bytes are there. The journal's last record alone can be torn
// (one write-out at a time in a run): when the file still ends inside it where a kill can stop a
// write (a page boundary, inside a line), the torn bytes are cut off, under the file's lock, and
// they are written again; at any other end nothing is cut, and its lines may be twice.
struct JournalFindings {
  JournalTally tally;
  std::vector<std::string> doubtful;  // destinations whose lines may be twice
  bool any = false;                   // the journal held records
};
JournalFindings read_journal(std::string_view records, std::uint64_t seed, FileCalls& calls,
                             JournalFormat format = JournalFormat::hex);

}  // namespace vorpalog
