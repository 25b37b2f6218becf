// The output files of a run: the main log and the task logs, buffered in whole lines.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/chunk_chain.h"
#include "io/chunk_pool.h"
#include "io/descriptor_cache.h"
#include "io/open_line.h"
#include "io/result.h"
#include "io/wait.h"
#include "io/write_all.h"
#include "io/write_behind.h"
#include "routing/log_files.h"
#include "routing/route_output.h"

namespace vorpalog {

// What goes where when a file fails. Every file collects its lines in chunks of one shared pool;
// when it has to make room, a file writes out what it holds with one writev of whole lines, so a
// file never ends inside a line written by one append.
//
// A write that fails is undone, so a file holds only whole lines, and the file is marked
// failed. A failed task log hands the bytes of that write to the main log, and all its later
// lines go there too: nothing is lost while the main log takes them. The main log has no such
// stand-in: the bytes of its failed write are lost, and it is tried again at its next write.
// Failures are collected, not printed.
//
// The line that OpenLine follows still never stays torn: a task log that fails hands the main
// log the part of it already in the file too, cut off there, and a run that stops before the
// line's end takes the line back out.
//
// Other runs of the tool may write to the same files. Each write-out, and each cut-back, happens
// under the file's lock, which is kept from the first written piece of a long line until its
// last piece is written or cut; a cut-back cuts nothing when the file is no longer the size this
// run left it (a writer that takes no lock wrote meanwhile). A file left ending inside a line
// gets a line break before this run's first bytes in it.
//
// A stop (`stop`) ends every wait after a short grace: for a lock, or for a FIFO or device that
// takes no more. The write then fails with EINTR, as a failed write of that file.
//
// While no file has failed and every line is whole, half the pool is written out on a second
// thread while the other half fills (WriteBehind), for the files whose write needs nothing but
// the calls: regular files that this run wrote to before (so a line break they needed is in),
// that hold no lock. Only the system calls move there. The thread takes each lock without
// waiting: a file whose lock another run holds goes back, with those after it, to be written
// here, where the wait can be stopped. A write that fails there was undone, and its bytes and
// those after it are written again the plain way, ahead of what came since, so that every
// failure is handled as above.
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
    File& file = files_[log];
    const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
    if (file.failed || size > file.chain.room()) {
      append_in_new_chunks(log, bytes, line_break);
      return;
    }
    file.chain.put_in_room(bytes);
    if (line_break) file.chain.put_in_room(kFileLineBreak);
    note(file.line, bytes.size(), line_break);
  }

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

 private:
  struct File {
    ChunkChain chain;
    ChunkChain writing;  // whole lines before those of `chain`, in the hands of behind_
    OpenLine line;
    bool failed = false;         // a write or close failed; a task log's lines go to the main log
    bool settled = false;        // this run's bytes reached it, after a line break if it needed one
    bool locked = false;         // its lock is kept, and its descriptor: it holds a line's start
    std::uint64_t size = 0;      // where this run's last write ended, while it holds a line's start
    bool lock_was_held = false;  // the second thread found another run's lock: wait for it here
  };

  static void note(OpenLine& line, std::size_t bytes, bool line_break) {
    if (line_break) {
      line.line_ended();
    } else {
      line.piece_arrived(bytes);
    }
  }
  Result<int> add_file(std::string name, bool pinned);
  Result<int> descriptor(int log);
  Errno close_descriptor(int log);
  void fail(int log, Errno error);
  int destination(int log, bool line_break);
  [[gnu::noinline]] void append_in_new_chunks(int log, std::string_view bytes, bool line_break);
  void write_out(int log, std::uint64_t hold_back = 0);
  void hand_over(int log);
  Errno lock(int log, int fd);
  void unlock_unless_torn(int log);
  std::string_view lead_in(int log, int fd);
  bool keep_what_the_stream_took(int log, std::uint64_t taken);
  int with_handed_over(int first, int count);
  void reshape_pool();
  bool pool_keeps_shape() const;
  void make_room();
  void write_fullest();
  bool may_write_behind() const;
  bool goes_behind(int log) const;
  void write_behind();
  void finish_writing();

  ChunkPool pool_;
  DescriptorCache descriptors_;
  StopGrace grace_;
  FileCalls& calls_;
  // One entry per chunk, a line break before them and one chunk split in two: a file's whole
  // chain goes in one writev. Sized with the pool.
  std::vector<iovec> iov_;
  std::vector<File> files_;   // indexed by handle, as the descriptor cache's
  std::vector<int> waiting_;  // handles of the files that hold chunks
  ChunkChain parked_;  // whole lines handed to the main log while its chain ended inside a line
  int main_ = -1;
  std::vector<FileFailure> new_failures_;
  bool any_failed_ = false;
  // The batch on the second thread: its files in order, their chunks, and their iovecs.
  WriteBehind behind_;
  std::vector<int> behind_files_;
  std::size_t behind_chunks_ = 0;
  std::vector<iovec> behind_iov_;
  bool behind_failed_ = false;  // a write there failed: from then on all is written here
};

}  // namespace vorpalog
