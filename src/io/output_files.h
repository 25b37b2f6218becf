// The output files of a run: the main log and the task logs, buffered in whole lines.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/chunk_pool.h"
#include "io/file_table.h"
#include "io/file_write_out.h"
#include "io/result.h"
#include "io/unfinished_line.h"
#include "io/wait.h"
#include "io/write_all.h"
#include "io/write_behind.h"
#include "routing/log_files.h"
#include "routing/route_output.h"

namespace vorpalog {

// The RouteOutput of a real run. Every file collects its lines in chunks of one shared pool
// (pool_shape); when room is needed, files are written out, each in one write-out of whole lines
// under its lock (write_schedule says which and in what order, write_out_file makes the calls,
// WriteBehind makes them on the second thread). A line too long for the buffers waits aside
// (UnfinishedLine) until its end comes: so a shared file only ever receives whole lines, and no
// lock is held past one write-out.
//
// What a failure does (output_failures.cc): a failed task log hands the main log its waiting
// lines, and all its later lines go there too; the main log has no stand-in, and the lines of its
// failed write are lost. Failures are collected, not printed. A stop (`stop`) ends every wait
// after a short grace; the write then fails with EINTR, as a failed write of that file.
class OutputFiles final : public RouteOutput, private WriteStart {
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

  // Takes back the line whose end never came. None of it is in a shared file.
  void drop_unfinished_line();

  // Writes out every waiting line, and waits for those being written. Not from within a
  // write-out: that would write the lines being written a second time, and hand their chunks
  // back while the kernel is being given them.
  void flush();
  // Writes out every waiting line, a last line the input ended inside too, and closes every file.
  void close_all();

  // The problems found since the last call, in the order they were found.
  bool has_new_failures() const { return !new_failures_.empty(); }
  std::vector<FileFailure> take_new_failures() { return std::exchange(new_failures_, {}); }
  // Whether any write or close failed in this run, or a line was lost.
  bool any_failed() const { return any_failed_; }
  // Lines appended to task logs that went to the main log instead, as those logs failed.
  std::uint64_t lines_moved_to_main_log() const { return moved_lines_; }
  // Task log files that received lines of this run.
  std::uint64_t task_logs_written() const;
  // Whether `file` is one of the output files opened so far.
  bool writes_to(const FileIdentity& file) const { return files_.holds(file); }

  // As open_main_log, going on after runs that were killed since the state this run starts
  // from: per file name, where the first of them began to write. What this run writes to such a
  // file is compared with what the file holds from there, and the lines found are left out.
  Result<int> open_main_log_after(std::map<std::string, std::uint64_t> written_from);
  // `note(name, size)` is called at each regular file's first write-out in this run, under its
  // lock, with the size before this run's bytes: a run that follows a kill of this one goes on
  // from there. A note that fails (returns an error) keeps that write-out from being made: its
  // lines are lost to this run, as below. The error is queued as a failure of the file
  // (Kind::unnoted): the note is made in the middle of a write-out, where nothing may be printed,
  // as printing may wait for the console, and the console's wait writes out.
  //
  // A run that notes its starts goes on from a state, and the next one goes on from the state it
  // saves: so once one of its lines is lost, it writes no more, as if killed there (cut_off), and
  // saves no state past it (lines_lost). The next run then finds in each file what this one
  // wrote, and writes the rest.
  void note_starts(std::function<Errno(const std::string&, std::uint64_t)> note);
  // Whether a line of this run went into no file: the main log's failed write-out, a long line
  // that could not be kept until its end, a write-out whose start could not be noted, and in a
  // run that notes its starts, a file that had no descriptor or that a stop kept waiting.
  bool lines_lost() const { return lines_lost_; }
  // Whether this run writes nothing more (see note_starts): it is to end at once.
  bool cut_off() const { return lines_lost_ && note_start_ != nullptr; }
  // Puts every byte written so far on disk: each file written since the last call is synced,
  // or, for many, the whole file system. Returns the first error.
  Errno sync();
  // The records a state saved now must carry: where the lines of a killed run that this run has
  // not reached yet begin, per file. Its other records are not needed once the state is saved.
  std::vector<std::pair<std::string, std::uint64_t>> written_from_still_needed() const;
  // The state was saved: where this run's bytes begin is noted anew at each file's next
  // write-out, but for files whose record the state carries.
  void state_saved();

 private:
  // `line_ends`: the append ends a line of the input (not a call header).
  void put(int log, std::string_view bytes, bool line_break, bool line_ends) {
    OutputFile& file = files_[log];
    const std::size_t size = bytes.size() + kFileLineBreak.size();
    if (!line_break || line_.log() >= 0 || file.failed() || size > file.chain.room()) {
      append_in_new_chunks(log, bytes, line_break, line_ends);
      return;
    }
    file.chain.put_in_room(bytes);
    file.chain.put_in_room(kFileLineBreak);
    file.lines += line_ends;
  }
  // output_files.cc: opening files, appending.
  Result<int> add_file(std::string name, bool pinned);
  Result<int> descriptor(int log);
  void note_eviction_failures();
  Errno close_descriptor(int log);
  [[gnu::noinline]] void append_in_new_chunks(int log, std::string_view bytes, bool line_break,
                                              bool line_ends);
  void add_to_line(int log, std::string_view bytes, bool line_break);
  // output_schedule.cc: when what waits is written out, here or on the second thread.
  void reshape_pool();
  bool chunks_agree() const;
  bool may_write_behind() const;
  bool goes_behind(int log) const;
  void make_room();
  void list_waiting_once();
  void write_fullest();
  void write_behind();
  void finish_writing();
  // output_write_out.cc: one file's write-out.
  void write_out(int log);
  // output_resume.cc: the lines a killed run left, and where this run's begin.
  bool leave_out_written(int log, int fd, bool& line_goes);
  Errno starting(std::uint64_t size) override;
  // output_failures.cc: what a failure does.
  void report(int log, Errno error, FileFailure::Kind kind);
  void fail(int log, Errno error);
  int destination(int log);
  void write_out_failed(int log, const WriteOutcome& outcome);
  void main_log_failed();
  void lose_waiting(int log);
  bool short_of_descriptors(Errno error) const;
  bool ended_by_stop(const WriteOutcome& outcome) const;
  bool keep_what_the_file_took(int log, std::uint64_t taken);
  std::uint64_t breaks_in_first(int log, std::uint64_t bytes);
  void hand_over(int log);

  ChunkPool pool_;
  FileTable files_;
  StopGrace grace_;
  FileCalls& calls_;
  UnfinishedLine line_;
  // Room for a line break, one entry per chunk and one chunk split in two: a file's whole chain
  // goes in one write-out. Sized with the pool.
  std::vector<iovec> iov_;
  std::vector<int> waiting_;  // handles of the files that hold chunks
  int main_ = -1;
  std::vector<FileFailure> new_failures_;
  bool any_failed_ = false;
  bool lines_lost_ = false;
  std::uint64_t moved_lines_ = 0;
  std::map<std::string, std::uint64_t> written_from_;
  int comparing_ = 0;  // files that still compare what goes in with what they hold
  std::function<Errno(const std::string&, std::uint64_t)> note_start_;
  int starting_ = -1;         // the file whose first write-out is under way
  bool writing_out_ = false;  // inside write_out_file, on this thread
  bool flushing_ = false;
  std::optional<WrittenBefore::Piece> cut_;  // a killed run's piece, for the write-out under way
  WriteBehind batch_;  // last: its thread is joined before anything it writes from goes
};

}  // namespace vorpalog
