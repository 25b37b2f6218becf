// The output files of a run: the main log and the task logs, buffered in whole lines.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/behind_batch.h"
#include "io/chunk_chain.h"
#include "io/chunk_pool.h"
#include "io/descriptor_cache.h"
#include "io/line_starts.h"
#include "io/open_line.h"
#include "io/parked_lines.h"
#include "io/result.h"
#include "io/wait.h"
#include "io/write_all.h"
#include "routing/log_files.h"
#include "routing/route_output.h"

namespace vorpalog {

// The RouteOutput of a real run. Every file collects its lines in chunks of one shared pool
// (pool_shape); when room is needed, files are written out, each with one writev of whole lines
// under its lock (write_schedule says which and in what order, file_write_out makes the calls,
// BehindBatch makes them on the second thread). So a file never ends inside a line that one
// append brought, and another run never writes into the middle of one.
//
// A line too long for the buffers is written in pieces: the file then holds its start until its
// end comes, and keeps its lock meanwhile (LineStarts). Only one line is ever unfinished, and
// only the file that holds its start may end inside a line: before that start goes out, every
// other file holding the start of a line is written out first.
//
// What a failure does (output_failures.cc): a failed task log hands the main log its waiting
// lines, and the start of a line it holds, and all its later lines go there too; the main log has
// no stand-in, and the lines of its failed write are lost, as is a line whose start it lost.
// Failures are collected, not printed. A stop (`stop`) ends every wait after a short grace; the
// write then fails with EINTR, as a failed write of that file.
class OutputFiles final : public RouteOutput {
 public:
  explicit OutputFiles(const Stop& stop = {}, FileCalls& calls = FileCalls::system());
  ~OutputFiles() override;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Opens the main log, kMainLogName in the current directory; returns its handle.
  Result<int> open_main_log();

  int open_task_log(TaskKind kind, std::int32_t number) override;
  void append(int log, std::string_view bytes, bool line_break) override {
    put(log, bytes, line_break, line_break);
  }
  void append_header(int log, std::string_view bytes) override { put(log, bytes, true, false); }

  // Takes back the line whose end never came: its waiting bytes, and the part already written.
  void drop_unfinished_line();

  // Writes out every waiting line, and waits for those being written.
  void flush();
  // Writes out every waiting line and closes every file.
  void close_all();

  // The first failure of each file that failed since the last call, in the order they failed.
  bool has_new_failures() const { return !new_failures_.empty(); }
  std::vector<FileFailure> take_new_failures() { return std::exchange(new_failures_, {}); }
  // Whether any write or close failed in this run.
  bool any_failed() const { return any_failed_; }
  // Lines appended to task logs that went to the main log instead, as those logs failed.
  std::uint64_t lines_moved_to_main_log() const { return moved_lines_; }

 private:
  // How a file's write-outs go, apart from failure: the states exclude each other.
  enum class State {
    unsettled,  // no byte of this run in it yet: its end is looked at under the lock first
    settled,    // this run's bytes reached it, after a line break if it needed one
    lock_busy,  // settled, but the second thread found another run's lock: wait for it here
  };
  struct File {
    ChunkChain chain;
    ChunkChain writing;  // whole lines before those of `chain`, in the batch on the second thread
    OpenLine line;
    State state = State::unsettled;
    std::uint64_t lines = 0;          // lines of the input whose end is in `chain`
    std::uint64_t writing_lines = 0;  // and in `writing`
    bool mid_line = false;            // failed, the last append ended inside a line
    // A write or close failed: a task log's lines go to the main log from then on; the main
    // log's own go through the check for a line whose start it lost.
    bool failed = false;
    std::uint64_t end = 0;  // where this run's bytes end, while it keeps a line's start
  };

  // `line_ends`: the append ends a line of the input (not a call header).
  void put(int log, std::string_view bytes, bool line_break, bool line_ends) {
    File& file = files_[log];
    const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
    if (file.failed || size > file.chain.room()) {
      append_in_new_chunks(log, bytes, line_break, line_ends);
      return;
    }
    file.chain.put_in_room(bytes);
    if (line_break) file.chain.put_in_room(kFileLineBreak);
    file.lines += line_ends;
    note(file.line, bytes.size(), line_break);
  }
  static void note(OpenLine& line, std::size_t bytes, bool line_break) {
    if (line_break) {
      line.line_ended();
    } else {
      line.piece_arrived(bytes);
    }
  }
  // output_files.cc: appending, and when what waits is written out.
  Result<int> add_file(std::string name, bool pinned);
  Result<int> descriptor(int log);
  void note_eviction_failures();
  Errno close_descriptor(int log);
  [[gnu::noinline]] void append_in_new_chunks(int log, std::string_view bytes, bool line_break,
                                              bool line_ends);
  void reshape_pool();
  bool chunks_agree() const;
  bool may_write_behind() const;
  bool goes_behind(int log) const;
  void make_room();
  void write_fullest();
  void write_behind();
  void finish_writing();
  // output_write_out.cc: one file's write-out, and the lock it keeps.
  void write_out(int log, std::uint64_t hold_back = 0);
  void finish_other_line_starts(int log);
  int gather(int log, std::uint64_t hold_back, std::uint64_t& chain_bytes);
  void end_lock(int log);
  void take_back(int log, std::uint64_t bytes);
  // output_failures.cc: what a failure does.
  void fail(int log, Errno error);
  int destination(int log, bool line_break);
  void task_log_failed(int log, std::uint64_t taken);
  void main_log_failed();
  bool keep_what_the_stream_took(int log, std::uint64_t taken);
  std::uint64_t breaks_in_first(int log, std::uint64_t bytes);
  void hand_over(int log);
  bool copy_line_start(int log, std::uint64_t torn);

  ChunkPool pool_;
  DescriptorCache descriptors_;
  StopGrace grace_;
  FileCalls& calls_;
  LineStarts line_starts_;
  // Room for a line break, one entry per chunk and one chunk split in two: a file's whole chain
  // goes in one write-out. Sized with the pool.
  std::vector<iovec> iov_;
  std::vector<File> files_;   // indexed by handle, as the descriptor cache's
  std::vector<int> waiting_;  // handles of the files that hold chunks
  ParkedLines parked_;
  int main_ = -1;
  std::vector<FileFailure> new_failures_;
  bool any_failed_ = false;
  std::uint64_t moved_lines_ = 0;
  BehindBatch batch_;  // last: its thread is joined before anything it writes from goes
};

}  // namespace vorpalog
