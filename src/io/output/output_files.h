// The output files of a run: the main log and the task logs, buffered in whole lines.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/output/chunk_pool.h"
#include "io/output/file_table.h"
#include "io/output/file_write_out.h"
#include "io/output/unfinished_line.h"
#include "io/output/write_behind.h"
#include "io/state/journal.h"
#include "io/sys/result.h"
#include "io/sys/wait.h"
#include "io/sys/write_all.h"
#include "routing/log_files.h"
#include "routing/route_output.h"

namespace vorpalog {

// When the journal, after a rewrite that left `compacted` bytes, is to be rewritten again.
std::uint64_t journal_compact_at(std::size_t compacted);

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
class OutputFiles final : public RouteOutput, private WriteJournal {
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

  // Takes back the line whose end never came. None of it is in a shared file, and its bytes are
  // no longer counted as routed: a run that reads the line again routes them again, and a record
  // claims each of them once.
  void drop_unfinished_line();

  // Writes out every waiting line, and waits for those being written. Not from within a
  // write-out: that would write the lines being written a second time, and hand their chunks
  // back while the kernel is being given them.
  void flush();
  // Writes out every waiting line, a last line the input ended inside too, and closes every file.
  void close_all();

  // Requests to open every file again by name, that may come at any moment: `requests` counts
  // them, and a signal handler may change it. Each regular file open when a new one is seen
  // lets its descriptor go before its next write-out, so that no line routed after the request
  // goes to the file the name led to before (renamed away by a rotation): the file of its name
  // takes it. A request is seen at the first write-out after it, or at reopen_by_name.
  void reopen_when_asked(const volatile std::sig_atomic_t* requests) {
    reopen_requests_ = requests;
    reopen_seen_ = requests != nullptr ? *requests : 0;
  }

  // Closes the descriptor of each regular file a request (reopen_when_asked) left open, and,
  // when `look`, of each whose name no longer leads to it (renamed or removed by a rotation);
  // the next write-out of each opens its name again, creating the file when it is missing, and
  // looks at its end first. What waits stays waiting; a write-out in flight ends first. A
  // resumable run syncs a file before it lets it go, as the next save reaches files through
  // their names. A failed close or sync is the file's failure. Returns how many were closed.
  std::size_t reopen_by_name(bool look);

  // A follower's files follow their names by themselves too: at the first write-out `every` or
  // more after the last look (a reopen_by_name that looks, or this one), each regular file whose
  // name no longer leads to it is let go as at a request. A long catch-up, read without a pause
  // for reopen_by_name, so writes into a renamed file for about `every` at most. One clock read a
  // write-out; the names are looked at once per `every`.
  void look_at_names_every(std::chrono::steady_clock::duration every) {
    look_every_ = every;
    looked_ = std::chrono::steady_clock::now();
  }
  // Whether that look is due, for a follower between two reads.
  bool names_look_due() const {
    return look_every_ != std::chrono::steady_clock::duration::zero() &&
           std::chrono::steady_clock::now() - looked_ >= look_every_;
  }

  // The problems found since the last call, in the order they were found.
  bool has_new_failures() const { return !new_failures_.empty(); }
  std::vector<FileFailure> take_new_failures() { return std::exchange(new_failures_, {}); }
  // Whether any write or close failed in this run, or a line was lost.
  bool any_failed() const { return any_failed_; }
  // Whether lines of some file may be there twice: what an earlier run wrote could not all be
  // found, or this run's bytes could not be taken back.
  bool any_doubt() const { return any_doubt_; }
  // Lines appended to task logs that went to the main log instead, as those logs failed.
  std::uint64_t lines_moved_to_main_log() const { return moved_lines_; }
  // Task log files that received lines of this run.
  std::uint64_t task_logs_written() const;
  // Whether `file` is one of the output files opened so far.
  bool writes_to(const FileIdentity& file) const { return files_.holds(file); }

  // With --resume, before any file opens: what the records that a killed run left after the
  // state say (read_journal). The leading bytes of each file's output that they show written are
  // left out as they come, so that the rest follows them. From now on every write-out of a
  // regular file is recorded first, through `sink`, under `seed` (the state's sum); a journal
  // that held records starts afresh, with what they came to. Returns the files whose lines may
  // be twice, or the error of the rewrite.
  Result<std::vector<std::string>> resume_journal(std::string_view records, std::uint64_t seed,
                                                  JournalSink& sink) {
    return resume_journal({records, seed, JournalFormat::hex}, seed, sink);
  }
  // The records a killed run left, under the sum and in the format of the state they follow; a
  // journal of another sum or format than `seed` and this version's is started afresh even when
  // it says nothing: this run's records must not follow the lines of its state.
  struct KilledRecords {
    std::string_view text;
    std::uint64_t seed = 0;
    JournalFormat format = JournalFormat::hex;
  };
  Result<std::vector<std::string>> resume_journal(const KilledRecords& killed, std::uint64_t seed,
                                                  JournalSink& sink);
  // The first error in making a record: a kill after it may repeat lines.
  Errno journal_error() const { return journal_error_.load(std::memory_order_relaxed); }
  //
  // A run that records its write-outs goes on from a state, and the next one goes on from the
  // state it saves: so once one of its lines is lost, it writes no more, as if killed there
  // (cut_off), and saves no state past it (lines_lost). The next run then finds by the records
  // what this one wrote, and writes the rest. A write-out whose record cannot be made is not
  // made either: a kill after it would leave bytes that no record names.
  //
  // Whether a line of this run went into no file: the main log's failed write-out, a long line
  // that could not be kept until its end, a write-out whose record could not be made, and in a
  // run that records, a file that had no descriptor or that a stop kept waiting.
  bool lines_lost() const { return lines_lost_; }
  // Whether this run writes nothing more: it is to end at once.
  bool cut_off() const { return lines_lost_ && sink_ != nullptr; }
  // Puts every byte written so far on disk: each file written since the last call is synced,
  // or, for many, the whole file system. Returns the first error.
  Errno sync();
  // The records a state saved now, after a flush, begins with: the bytes of a killed run that
  // this run has not reached yet (it was stopped before it came as far).
  std::string records_for_new_state(std::uint64_t seed) const;
  // A state was saved, with those `records`, under `seed`: the records start afresh from it.
  void state_saved(std::uint64_t seed, std::string records);
  // Takes this run's bytes back out of every file (its input turned out to be another log):
  // each file is cut back to where this run's first write-out began, when nothing was written
  // after this run's bytes, and the journal goes back to what it said when the run began.
  // The files where that could not be done are failures: their lines may be twice.
  void take_back();

 private:
  // `line_ends`: the append ends a line of the input (not a call header).
  void put(int log, std::string_view bytes, bool line_break, bool line_ends) {
    OutputFile& file = files_[log];
    const std::size_t size = bytes.size() + kFileLineBreak.size();
    if (!line_break || line_.log() >= 0 || file.failed() || size > file.chain.room() ||
        skipping_ > 0) {
      append_in_new_chunks(log, bytes, line_break, line_ends);
      return;
    }
    assert(!line_start_ && "a line's pieces take the long way, and so does its end");
    file.route(size);
    file.chain.put_in_room(bytes);
    file.chain.put_in_room(kFileLineBreak);
    file.lines += line_ends;
  }
  // output_files.cc: opening files, appending.
  Result<int> add_file(std::string name, bool pinned);
  // For a write-out, which opens the name anew first when a request asked for it.
  Result<int> descriptor(int log);
  // The file the run holds, for a sync or a take-back: a request waits for the next write-out,
  // as only the file the run wrote holds the bytes to sync or take back.
  Result<int> held_descriptor(int log);
  void note_eviction_failures();
  Errno close_descriptor(int log);
  void note_reopen_requests();
  void note_moved_names();
  bool reopen_asked(int log) const {
    return static_cast<std::size_t>(log) < reopen_asked_.size() &&
           reopen_asked_[static_cast<std::size_t>(log)];
  }
  Errno let_go(int log);
  Errno sync_left_behind(int log, int fd, const FileIdentity& held);
  [[gnu::noinline]] void append_in_new_chunks(int log, std::string_view bytes, bool line_break,
                                              bool line_ends);
  void add_to_line(int log, std::string_view bytes, bool line_break);
  void add_foreign(int to, int from);
  // output_schedule.cc: when what waits is written out, here or on the second thread.
  void reshape_pool();
  bool chunks_agree() const;
  bool may_write_behind() const;
  bool goes_behind(int log) const;
  void make_room();
  void list_waiting_once();
  void write_fullest();
  void write_out_together(std::span<const int> logs);
  void write_behind();
  void finish_writing();
  // output_write_out.cc: one file's write-out.
  void write_out(int log);
  // output_resume.cc, output_journal.cc: going on after a kill, and the journal.
  bool skipped(int log, std::size_t size);
  void opened(const std::string& name, bool ok);
  std::uint64_t main_move() const;
  void prepare_record(WriteOutJob& job, int log, bool line_goes, bool words = true);
  void range_words();
  std::uint64_t before_write(const WriteOutJob& job, std::uint64_t offset,
                             bool break_first) override;
  Errno record_error() const override { return journal_error(); }
  std::uint64_t make_record(const WriteOutJob& job, std::uint64_t offset, bool break_first,
                            std::string& records);
  void prerecord_batch();
  void prerecord_group(std::span<const int> logs);
  void use_prerecord(WriteOutJob& job, int log);
  void cancel_prerecords(std::span<const int> logs);
  void recorded(const std::vector<std::pair<int, std::uint64_t>>& ranges);
  void maybe_compact();
  void record_failed(std::uint64_t record);
  void note_gap(int log);
  void append_record(const std::string& record);
  void compact_journal();
  std::uint64_t pending_line_bytes(int log, int writing, bool line_goes) const;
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
  bool any_doubt_ = false;
  bool lines_lost_ = false;
  std::uint64_t moved_lines_ = 0;
  // The journal: where records go, the state they follow, what a killed run wrote per file name
  // (taken as each file opens), the files still leaving bytes out, what the journal said when
  // the run began, and when it is rewritten.
  JournalSink* sink_ = nullptr;
  std::uint64_t seed_ = 0;
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<Errno> journal_error_{0};
  std::atomic<std::uint64_t> appended_{0};
  std::uint64_t compact_at_ = 0;
  bool group_open_ = false;  // records made ahead wait for their write-outs
  std::map<std::string, JournalTally::Dest> killed_wrote_;
  std::map<std::string, std::uint64_t> unopened_;  // by the main log's position since the state
  int skipping_ = 0;
  std::string startup_records_;
  int line_routed_ = -1;  // the file the unfinished line was routed to
  // What stood before the first piece of the line whose end has not come, wherever its pieces
  // went (held, left out as a killed run's, dropped): it stands again when the line is taken
  // back.
  struct LineStart {
    int log = -1;
    std::uint64_t routed = 0;
    std::uint64_t moved_lines = 0;
    bool moved_mid_line = false;
  };
  std::optional<LineStart> line_start_;
  std::string job_ranges_;  // the words of job_spans_
  std::vector<RecordRange> job_spans_;
  int job_log_ = -1;  // whose write-out they are prepared for
  // The text of the records of a group, made ahead, or taken back, on the routing thread: kept
  // from group to group, so that it is not allocated and grown anew for each.
  std::string group_records_;
  std::vector<std::pair<int, std::uint64_t>> job_to_;
  // Requests to open the files again by name, the last one seen, and the files that were open
  // then and have not been let go since, by handle.
  const volatile std::sig_atomic_t* reopen_requests_ = nullptr;
  std::sig_atomic_t reopen_seen_ = 0;
  std::vector<bool> reopen_asked_;
  // How often the names are looked at (zero: never but when asked), and when they last were.
  std::chrono::steady_clock::duration look_every_{};
  std::chrono::steady_clock::time_point looked_{};
  bool writing_out_ = false;  // inside write_out_file, on this thread
  bool flushing_ = false;
  WriteBehind batch_;  // last: its thread is joined before anything it writes from goes
};

}  // namespace vorpalog
