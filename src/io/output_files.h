// The output files of a run: the main log and the task logs, buffered in whole lines.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/chunk_pool.h"
#include "io/console.h"
#include "routing/route_output.h"

namespace vorpalog {

// Every file collects its lines in chunks of one shared pool. When the pool runs dry, every
// file writes out what it holds, each with one writev of whole lines, so a file never ends
// inside a line written by one append. Descriptors of task logs are kept open in a small
// least-recently-used set, far below the process's limit; the main log's stays open.
//
// A write that fails is undone, so a file holds only whole lines, and the file is marked
// failed. A failed task log hands the bytes of that write to the main log, and all its later
// lines go there too: nothing is lost while the main log takes them. The main log has no such
// stand-in: the bytes of its failed write are lost, and it is tried again at its next write.
// Failures are collected, not printed; the run prints them.
//
// A line too long for the reader arrives in pieces, and its first pieces may be written out
// before its end comes. Such a line is tracked until its end, so that it still never stays torn:
// a task log that fails hands the main log the part already in the file too, cut off there, and
// a run that stops before the line's end takes the line back out.
class OutputFiles final : public RouteOutput {
 public:
  struct WriteFailure {
    std::string name;
    int error;  // errno of the write, the reopen or the close that failed
  };

  explicit OutputFiles(Console& console);
  ~OutputFiles() override;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Opens the main log; -1 with errno set when it cannot be opened.
  int open_main_log(const std::string& name);
  void close(int log);

  int open_task_log(TaskKind kind, std::int32_t slot) override;
  void append(int log, std::string_view bytes, bool line_break) override;
  void close_task_logs() override;
  void say(std::string_view message) override { console_.print(message); }

  // The first failure of each file that failed since the last call, in the order they failed.
  bool has_new_failures() const { return !new_failures_.empty(); }
  std::vector<WriteFailure> take_new_failures() { return std::exchange(new_failures_, {}); }
  // Whether any write or close failed in this run.
  bool any_failed() const { return any_failed_; }

  // Takes back the line whose end never came: its waiting bytes, and the part already written.
  void drop_unfinished_line();

 private:
  struct File;
  void drop_waiting_tail(File& file, std::uint64_t bytes);

  struct File {
    // Where the next byte goes in the last chunk, and that chunk's end: with `failed`, all that
    // an append of a line that fits touches. Both are null while the file holds no chunk.
    char* cursor = nullptr;
    char* limit = nullptr;
    bool failed = false;  // a write or close failed; a task log's lines go to the main log
    bool pinned = false;  // its descriptor is never taken back to make room
    int fd = -1;
    Chunk* head = nullptr;
    Chunk* tail = nullptr;  // its `used` is brought up to date only when the file is written out
    std::uint64_t last_use = 0;
    // Bytes of the line whose pieces came without its end yet, and how many of them the file
    // already holds; and how many bytes the file holds after its last line end, which can belong
    // to a line whose end waits in the chain.
    std::uint64_t open_line = 0;
    std::uint64_t open_line_written = 0;
    std::uint64_t torn_written = 0;
    bool skipping_line = false;  // the rest of a line whose start was lost is dropped
    std::string name;
  };

  int add_file(std::string name, bool pinned);
  int descriptor(int log, bool first_open);
  void evict_least_recent();
  void close_descriptor(int log);
  void fail(int log, int error);
  void hand_to_main_log(Chunk* chain);
  int stand_in(int log, bool line_break);
  void hand_over(int log, Chunk* chain);
  static void mark_written(File& file) {
    file.torn_written = file.open_line_written = file.open_line;
  }
  bool copy_tail_to_main_log(const std::string& name, std::uint64_t bytes);
  void note_unit(File& file, std::size_t bytes, bool line_break) {
    if (line_break) {
      file.open_line = file.open_line_written = 0;  // what the file holds of it stays torn
    } else {
      file.open_line += bytes;
    }
  }
  [[gnu::noinline]] void append_in_new_chunks(int log, std::string_view bytes, bool line_break);
  void put(int log, std::string_view bytes);
  void write_unit_directly(int log, std::string_view bytes, bool line_break);
  void write_out(int log);
  void write_out_all();

  Console& console_;
  ChunkPool pool_;
  std::vector<iovec> iov_;    // one entry per chunk: a file's whole chain goes in one writev
  std::vector<File> files_;   // indexed by handle
  std::vector<int> waiting_;  // handles of the files that hold chunks
  std::vector<int> open_;     // handles of the unpinned files with an open descriptor
  std::size_t max_open_;
  std::uint64_t clock_ = 0;
  int main_ = -1;
  std::vector<WriteFailure> new_failures_;
  bool any_failed_ = false;
};

}  // namespace vorpalog
