// The output files of a run: the main log and the task logs, buffered in whole lines.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/chunk_chain.h"
#include "io/chunk_pool.h"
#include "io/descriptor_cache.h"
#include "io/open_line.h"
#include "io/result.h"
#include "io/write_behind.h"
#include "routing/log_files.h"
#include "routing/route_output.h"

namespace vorpalog {

// What goes where when a file fails. Every file collects its lines in chunks of one shared pool;
// when the pool runs dry, every file writes out what it holds, each with one writev of whole
// lines, so a file never ends inside a line written by one append.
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
// While no file has failed and every waiting line is whole, half the pool is written out on a
// second thread while the other half fills (WriteBehind). Only the system calls move there: a
// write that fails there was undone, and its bytes and those after it are written again the
// plain way, ahead of what came since, so that every failure is handled as above.
class OutputFiles final : public RouteOutput {
 public:
  OutputFiles();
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
    bool failed = false;  // a write or close failed; a task log's lines go to the main log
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
  void write_out(int log);
  void hand_over(int log);
  void reshape_pool();
  bool pool_keeps_shape() const;
  void make_room();
  void write_fullest();
  bool may_write_behind() const;
  void write_behind();
  void finish_writing();

  ChunkPool pool_;
  DescriptorCache descriptors_;
  std::vector<iovec> iov_;    // one entry per chunk: a file's whole chain goes in one writev
  std::vector<File> files_;   // indexed by handle, as the descriptor cache's
  std::vector<int> waiting_;  // handles of the files that hold chunks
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
