// One output file of the run: where it is on disk, what waits to go into it, how its end stands
// and whether it failed. The run keeps one such record per file on disk.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/output/chunk_chain.h"
#include "io/sys/file_identity.h"
#include "io/sys/result.h"
#include "io/sys/unique_fd.h"

namespace vorpalog {

// Which bytes of a file's routed output a write-out carries, as its record says them: the file,
// and [from, to) counted from its origin.
struct RecordRange {
  int dest = -1;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const RecordRange&) const = default;
};

// Every append looks at a file's waiting bytes and whether it failed: they come first, within one
// cache line, so that a log spread over thousands of files costs one miss an append, not two.
class alignas(64) OutputFile {
 public:
  // Waiting bytes: whole lines only; a line whose end has not come waits in UnfinishedLine.
  ChunkChain chain;
  std::uint64_t lines = 0;  // lines of the input whose end is in `chain`

 private:
  // Bytes the router sent to this file (as it routed them: some may have gone elsewhere, as this
  // file failed) since the run began, call headers and line breaks included.
  std::uint64_t routed_ = 0;
  Errno failure_ = 0;

 public:
  // The end of a file that this run did not leave ending with a line break (never written yet,
  // or written with a line left unended, or a write that failed): looked at before the next bytes.
  static constexpr std::uint64_t kUnknownEnd = ~std::uint64_t{0};

  OutputFile(std::string name, bool pinned) : name_(std::move(name)), pinned_(pinned) {}

  const std::string& name() const { return name_; }
  // The main log: it keeps its descriptor for the whole run.
  bool pinned() const { return pinned_; }

  // Its descriptor, the file's kind as its last open found, and the bookkeeping of the set of
  // descriptors that FileTable keeps below the process's limit.
  struct Descriptor {
    UniqueFd fd;
    bool regular = false;
    FileIdentity identity;  // of the file its name led to when it was last opened
    // Of the descriptor now open, or last open, as its open found it ({}: not known): what a
    // write-out's record names, as its bytes go there, though the name led elsewhere before.
    FileIdentity now;
    std::uint64_t last_use = 0;
    std::size_t open_at = 0;  // its place in FileTable's open set, while it is there
  };
  Descriptor descriptor;

  // The batch on the second thread takes the file's waiting lines whole, as its write-out
  // begins; they come back in front of those that came since when it was not written.
  void hand_to_batch() {
    assert(in_write_out_ && "a batch's lines are those of a write-out in flight");
    assert(writing_.empty() && "a file is in one batch at a time");
    writing_.splice(chain);
    writing_lines_ = std::exchange(lines, 0);
  }
  // Returns how many lines the batch wrote.
  std::uint64_t batch_written(ChunkPool& pool) {
    assert(!in_write_out_ && "a batch's chunks go back once its write-out is over");
    writing_.release(pool);
    return std::exchange(writing_lines_, 0);
  }
  void batch_not_written() {
    assert(!in_write_out_ && "a batch's lines come back once its write-out is over");
    chain.splice_front(writing_);
    lines += std::exchange(writing_lines_, 0);
  }
  std::size_t chunks_held() const { return chain.chunks() + writing_.chunks(); }

  // Where this run's last write-out left the file, ending with a line break; kUnknownEnd when it
  // did not. A write-out that finds the file any other size looks at its end first: another
  // writer may have left it inside a line.
  std::uint64_t end() const { return end_; }
  void written_to(std::uint64_t end) {
    assert(!in_write_out_ && "the end is known only once the write-out is over");
    end_ = end;
    began_empty_ = false;
  }
  // Where the next write-out is likely to find the file's end, for a record made ahead of it:
  // where this run left it, or the start of a file that was empty when the run opened it (one
  // this run created), before its first write-out. Only a guess: the write-out still looks at
  // the end under the lock, and the record holds only when the file ends there.
  std::uint64_t record_at() const { return end_ != kUnknownEnd ? end_ : began_empty_ ? 0 : end_; }
  void began_empty() { began_empty_ = end_ == kUnknownEnd; }

  // A write-out is in flight, here or on the second thread: the file's lock may be held, and its
  // descriptor and `writing` are in use.
  void begin_write_out() {
    assert(!in_write_out_ && "one write-out of a file at a time");
    assert(descriptor.fd.get() >= 0 && "a write-out has a descriptor");
    in_write_out_ = true;
  }
  void end_write_out() {
    assert(in_write_out_ && "a write-out was in flight");
    in_write_out_ = false;
  }
  bool in_write_out() const { return in_write_out_; }

  // The first failure sticks: a task log's lines go to the main log from then on, the main log
  // is tried again. Returns whether it is the first, to be reported.
  bool fail(Errno error) {
    assert(error != 0 && "a failure has a reason");
    if (failure_ != 0) return false;
    failure_ = error;
    end_ = kUnknownEnd;
    began_empty_ = false;
    return true;
  }
  bool failed() const { return failure_ != 0; }
  Errno failure() const { return failure_; }

  // Lines of this run reached the file.
  bool received() const { return received_; }
  void note_received(std::uint64_t written_lines) { received_ = received_ || written_lines > 0; }

  // A failed task log whose last line, appended in pieces, has not ended: that line counts where
  // its first piece went.
  bool moved_mid_line() const { return moved_mid_line_; }
  void set_moved_mid_line(bool moved) {
    assert((!moved || failed()) && "only a failed file's lines move");
    moved_mid_line_ = moved;
  }
  // Not a regular file, and a failed write left a piece of a line in it: the next bytes start on
  // a line of their own, until a write-out has put them there.
  bool stream_inside_line() const { return stream_inside_line_; }
  void left_inside_line() { stream_inside_line_ = true; }
  void stream_line_ended() { stream_inside_line_ = false; }

  // What was routed to the file, and the journal's positions in it: the bytes that a killed run
  // wrote already, left out as they come again; where the next write-out's bytes begin (`sent`);
  // the bytes known written (`written`), up to the first that were not (a gap, after which a run
  // that follows a kill of this one cannot skip); where the state that the records follow begins
  // (`origin`). Bytes are sent in order, and known written as they are sent until a gap.
  std::uint64_t routed() const { return routed_; }
  void route(std::uint64_t bytes) { routed_ += bytes; }
  // A line whose pieces were dropped, to be routed again whole: what was routed goes back to
  // where it began. True when the line had left the killed run's bytes that it began among, which
  // are then left out again as it comes anew.
  bool take_back_line(std::uint64_t began, bool moved_mid_line) {
    assert(began <= routed_ && "a line is taken back to where it began");
    const bool skips_again = routed_ >= skip_end_ && began < skip_end_;
    routed_ = began;
    set_moved_mid_line(moved_mid_line);
    return skips_again;
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t written() const { return written_; }
  bool gap() const { return gap_; }
  std::uint64_t origin() const { return origin_; }

  // The first `bytes` of the file's output are a killed run's: left out as they come, before
  // anything was routed here.
  void skip_first(std::uint64_t bytes) {
    assert(routed_ == 0 && skip_end_ == 0 && "a killed run's bytes are known before any is routed");
    skip_end_ = sent_ = written_ = bytes;
  }
  bool skipping() const { return routed_ < skip_end_; }
  // The `size` bytes routed now, when they are all among the killed run's: left out, as routed.
  bool skip(std::uint64_t size) {
    assert(skipping() && "bytes are left out only while the killed run's last");
    if (routed_ + size > skip_end_) return false;
    routed_ += size;
    return true;
  }
  // This run routes otherwise than the killed one from here on: the rest is written.
  void stop_skipping() {
    assert(skipping() && "only a file still leaving bytes out stops");
    skip_end_ = sent_ = written_ = routed_;
  }

  // A write-out's record carries the file's output up to `to`.
  void recorded(std::uint64_t to) {
    assert(to >= sent_ && "a record goes on from where the last left");
    sent_ = to;
    if (!gap_) written_ = to;
    assert(positions_agree());
  }
  // Bytes were lost, or are in a file only in part: nothing after them is known written.
  void note_gap() { gap_ = true; }
  // Up to `to`, lost (the main log's failed write-out): passed, not written.
  void lost(std::uint64_t to) {
    assert(to >= sent_ && "bytes are lost in order, as they are sent");
    gap_ = true;
    sent_ = to;
  }
  // A state was saved where the file's output is at `origin`: the records start afresh from it,
  // and what was sent is written, on disk.
  void state_saved(std::uint64_t origin) {
    origin_ = origin;
    gap_ = false;
    written_ = std::max(written_, sent_);
    assert(positions_agree());
  }

  // Other files whose lines came here, as they failed; the file this one's went to (-1: none).
  const std::vector<int>& foreign() const { return foreign_; }
  int foreign_in() const { return foreign_in_; }
  // This failed file's lines go to `to` from now on; false when they go elsewhere already.
  bool hand_lines_to(int to) {
    assert(failed() && "only a failed file's lines go to another");
    if (foreign_in_ >= 0) return false;
    foreign_in_ = to;
    return true;
  }
  void takes_lines_of(int from) {
    assert(std::find(foreign_.begin(), foreign_.end(), from) == foreign_.end() &&
           "a file's lines come here once");
    foreign_.push_back(from);
  }

  // The write-out in the batch: where its bytes end, in `routed`, and what its record says.
  // (Copied into the room the last one left: one for every write-out.)
  void to_batch(std::uint64_t to, std::string_view ranges) {
    assert(to >= sent_ && "a record goes on from where the last left");
    batch_to_ = to;
    batch_ranges_.assign(ranges);
  }
  const std::string& batch_ranges() const { return batch_ranges_; }
  void batch_recorded() { recorded(batch_to_); }

  // The record made ahead of a write-out in a group (0: none), and what it says: one at a time,
  // taken by the write-out or taken back. Its ranges as numbers, which the write-out compares,
  // and as the record's words, which the write-out's own record takes up when it needs one.
  struct Prerecord {
    std::uint64_t seq = 0;
    FileIdentity file;
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    std::vector<RecordRange> ranges;
    std::string words;
  };
  std::uint64_t prerecorded() const { return prerecord_.seq; }
  void prerecord(std::uint64_t seq, const FileIdentity& file, std::uint64_t at,
                 std::uint64_t length, const std::vector<RecordRange>& ranges,
                 std::string_view words) {
    assert(prerecord_.seq == 0 && "one record made ahead of a write-out at a time");
    assert(seq != 0 && "a record made ahead has its number");
    prerecord_.seq = seq;
    prerecord_.file = file;
    prerecord_.at = at;
    prerecord_.length = length;
    prerecord_.ranges.assign(ranges.begin(), ranges.end());
    prerecord_.words.assign(words);
  }
  // Whether the record made ahead says what a write-out into `file` at `at` of `length` bytes
  // carrying `ranges` does (a descriptor opened again since may have found another file).
  bool prerecord_holds(const FileIdentity& file, std::uint64_t at, std::uint64_t length,
                       const std::vector<RecordRange>& ranges) const {
    return prerecord_.file == file && prerecord_.at == at && prerecord_.length == length &&
           prerecord_.ranges == ranges;
  }
  // The words of the ranges of the record made ahead (or of the last one made).
  const std::string& prerecord_words() const { return prerecord_.words; }
  // The record made ahead, no longer the file's: used, taken back, or never to be.
  std::uint64_t take_prerecord() { return std::exchange(prerecord_.seq, 0); }

  // This run's bytes in the file: where its first write-out began, and in which file (the name
  // may lead to another one since), for taking them back, and whether some are not yet durable.
  // A write-out on the second thread only ever follows one here (goes_behind wants the end this
  // run left), so the start is always the routing thread's.
  void written_here(std::optional<std::uint64_t> start, const FileIdentity& in) {
    if (start && !first_start_) {
      first_start_ = start;
      first_in_ = in;
    }
    unsynced_ = true;
  }
  void written_behind() {
    assert(first_start_ && "a write-out behind follows one here, which noted where this run began");
    unsynced_ = true;
  }
  bool unsynced() const { return unsynced_; }
  void synced() { unsynced_ = false; }
  // Where this run's bytes begin, once: after they are taken back there are none.
  std::optional<std::uint64_t> take_first_start() { return std::exchange(first_start_, {}); }
  const FileIdentity& first_written_in() const { return first_in_; }

 private:
  bool positions_agree() const { return written_ <= sent_ && (gap_ || written_ == sent_); }

  std::string name_;
  bool pinned_;
  bool moved_mid_line_ = false;
  bool stream_inside_line_ = false;
  std::uint64_t skip_end_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t written_ = 0;
  bool gap_ = false;
  std::uint64_t origin_ = 0;
  std::vector<int> foreign_;
  int foreign_in_ = -1;
  std::uint64_t batch_to_ = 0;
  std::string batch_ranges_;
  Prerecord prerecord_;
  std::uint64_t end_ = kUnknownEnd;
  bool began_empty_ = false;
  bool in_write_out_ = false;
  bool received_ = false;
  std::optional<std::uint64_t> first_start_;
  FileIdentity first_in_;
  ChunkChain writing_;  // whole lines before those of `chain`, in the batch
  std::uint64_t writing_lines_ = 0;
  bool unsynced_ = false;
};

}  // namespace vorpalog
