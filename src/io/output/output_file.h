// One output file of the run: where it is on disk, what waits to go into it, how its end stands
// and whether it failed. The run keeps one such record per file on disk.
#pragma once

#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/output/chunk_chain.h"
#include "io/sys/file_identity.h"
#include "io/sys/result.h"
#include "io/sys/unique_fd.h"

namespace vorpalog {

// Every append looks at a file's waiting bytes and whether it failed: they come first, within one
// cache line, so that a log spread over thousands of files costs one miss an append, not two.
class alignas(64) OutputFile {
 public:
  // Waiting bytes: whole lines only; a line whose end has not come waits in UnfinishedLine.
  ChunkChain chain;
  std::uint64_t lines = 0;  // lines of the input whose end is in `chain`
  // Bytes the router sent to this file (as it routed them: some may have gone elsewhere, as this
  // file failed) since the run began, call headers and line breaks included.
  std::uint64_t routed = 0;

 private:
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
    FileIdentity identity;        // of its first open
    std::optional<dev_t> device;  // the file system of the descriptor now open, as it found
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
  }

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
    return true;
  }
  bool failed() const { return failure_ != 0; }
  Errno failure() const { return failure_; }

  // Lines of this run reached the file.
  bool received() const { return received_; }
  void note_received(std::uint64_t written_lines) { received_ = received_ || written_lines > 0; }

  // A failed task log whose last line, appended in pieces, has not ended: that line counts where
  // its first piece went.
  bool moved_mid_line = false;
  // Not a regular file, and a failed write left a piece of a line in it: the next bytes start on
  // a line of their own.
  bool stream_inside_line = false;

  // The journal, by positions in what was routed to this file (`routed`): the bytes that a
  // killed run wrote already, left out; where the next write-out's bytes begin; the bytes
  // known written, up to the first that were not (a gap, after which a run that follows a
  // kill of this one cannot skip); where the state that the records follow begins.
  std::uint64_t skip_end = 0;
  std::uint64_t sent = 0;
  std::uint64_t written = 0;
  bool gap = false;
  std::uint64_t origin = 0;
  // Other files whose lines came here, as they failed; the file this one's went to.
  std::vector<int> foreign;
  int foreign_in = -1;
  // Where the bytes of the write-out in the batch end, in `routed`.
  std::uint64_t writing_to = 0;
  std::string writing_ranges;
  // The record made ahead of a write-out in a group (0: none), and what it says.
  std::uint64_t prerecorded = 0;
  std::uint64_t prerecorded_at = 0;
  std::uint64_t prerecorded_length = 0;
  std::string prerecorded_ranges;
  // This run's bytes in the file: where its first write-out began, for taking them back, and
  // whether some are not yet durable. A write-out on the second thread only ever follows one
  // here (goes_behind wants the end this run left), so the start is always the routing thread's.
  void written_here(std::optional<std::uint64_t> start) {
    if (start && !first_start_) first_start_ = start;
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

 private:
  std::string name_;
  bool pinned_;
  std::uint64_t end_ = kUnknownEnd;
  bool in_write_out_ = false;
  bool received_ = false;
  std::optional<std::uint64_t> first_start_;
  ChunkChain writing_;  // whole lines before those of `chain`, in the batch
  std::uint64_t writing_lines_ = 0;
  bool unsynced_ = false;
};

}  // namespace vorpalog
