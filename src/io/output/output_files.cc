#include "io/output/output_files.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "io/output/file_tail.h"
#include "io/output/pool_shape.h"
#include "io/output/write_schedule.h"

// The rules this layer checks with assert are what the sanitizer builds are for.
#if defined(VORPALOG_SANITIZED) && defined(NDEBUG)
#error "a sanitizer build keeps its asserts"
#endif

namespace vorpalog {

OutputFiles::OutputFiles(const Stop& stop, FileCalls& calls)
    : pool_(pool_shape(1).bytes, pool_shape(1).chunk_bytes),
      files_(calls),
      grace_(stop),
      calls_(calls),
      line_(calls),
      iov_(pool_.capacity() + 2),
      batch_(calls) {
  batch_.fit(pool_.capacity());
}

OutputFiles::~OutputFiles() {
  flush();
}

Result<int> OutputFiles::open_main_log() {
  const Result<int> log = add_file(std::string(kMainLogName), true);
  if (log.ok()) main_ = log.value;
  return log;
}

int OutputFiles::open_task_log(TaskKind kind, std::int32_t number) {
  finish_writing();  // opening may close a descriptor to make room, maybe one being written to
  std::string name = task_log_name(kind, number);
  const Result<int> log = add_file(name, false);
  if (!log.ok() && short_of_descriptors(log.error)) any_failed_ = lines_lost_ = true;
  if (sink_ != nullptr && main_ >= 0) opened(name, log.ok());
  return log.value;
}

Result<int> OutputFiles::add_file(std::string name, bool pinned) {
  assert(!batch_.busy() && "no descriptor opens or closes while a batch is out");
  const auto killed = killed_wrote_.find(name);
  const Result<int> log = files_.open(std::move(name), pinned);
  note_eviction_failures();
  if (log.ok() && killed != killed_wrote_.end()) {
    // What a killed run wrote of this file's output is left out as it comes again.
    OutputFile& file = files_[log.value];
    if (file.routed() == 0 && !file.skipping() && killed->second.written > 0) {
      file.skip_first(killed->second.written);
      ++skipping_;
    }
    killed_wrote_.erase(killed);
  }
  return log;
}

Result<int> OutputFiles::descriptor(int log) {
  assert(!batch_.busy() && "no descriptor opens or closes while a batch is out");
  note_reopen_requests();
  if (reopen_asked(log)) {
    reopen_asked_[static_cast<std::size_t>(log)] = false;
    if (const Errno error = let_go(log); error != 0) return {-1, error};
  }
  return held_descriptor(log);
}

Result<int> OutputFiles::held_descriptor(int log) {
  assert(!batch_.busy() && "no descriptor opens or closes while a batch is out");
  OutputFile& file = files_[log];
  const bool reopens = files_.current(log) < 0;
  const FileIdentity held = file.descriptor.now;
  const Result<int> fd = files_.get(log);
  note_eviction_failures();
  if (fd.ok() && reopens && sink_ != nullptr && file.unsynced() && held != FileIdentity{} &&
      file.descriptor.now != held) {
    if (const Errno error = sync_left_behind(log, fd.value, held); error != 0) return {-1, error};
  }
  return fd;
}

// The name of `log` led to another file when its descriptor, closed to make room, was opened
// again: the bytes not yet on disk are in the file `held` (renamed away by a rotation), which no
// descriptor of the run reaches any more. Its file system is synced whole, through the new
// file's descriptor `fd` where it is on the same one: a rename does not leave it. The error
// that failed the file, or 0.
Errno OutputFiles::sync_left_behind(int log, int fd, const FileIdentity& held) {
  OutputFile& file = files_[log];
  if (file.descriptor.now.device == held.device) {
    if (calls_.sync(fd, true) != 0) {
      const Errno error = errno;
      fail(log, error);
      return error;
    }
  } else {
    ::sync();  // a link that led to another mount, changed: no descriptor there to sync through
  }
  file.synced();
  return 0;
}

// A file whose descriptor was closed to make room, and whose close failed, is failed at once, so
// that its waiting lines go to the main log at its next write-out instead of into the file.
void OutputFiles::note_eviction_failures() {
  if (!files_.has_eviction_failures()) return;
  for (const auto& [evicted, error] : files_.take_eviction_failures())
    fail(evicted, error);
}

Errno OutputFiles::close_descriptor(int log) {
  assert(!batch_.busy() && "no descriptor opens or closes while a batch is out");
  const Errno error = files_.close(log);
  if (error != 0) fail(log, error);
  return error;
}

// A file closed since the request opens its name anew anyway; one that failed is written no more.
void OutputFiles::note_reopen_requests() {
  if (reopen_requests_ == nullptr || *reopen_requests_ == reopen_seen_) return;
  reopen_seen_ = *reopen_requests_;
  reopen_asked_.assign(files_.size(), false);
  for (std::size_t at = 0; at < files_.size(); ++at) {
    const int log = static_cast<int>(at);
    reopen_asked_[at] = files_.current(log) >= 0 && !files_[log].failed() && files_.regular(log);
  }
}

// Each file whose name leads elsewhere is let go at its next write-out, as one a request asked
// for: the lines written out before went to the renamed file, where a rotation keeps them. Only
// from a write-out or a follower's look between reads: a sync or a take-back reaches the file it
// holds, not a new one of the name.
void OutputFiles::note_moved_names() {
  looked_ = std::chrono::steady_clock::now();
  reopen_asked_.resize(files_.size(), false);
  for (std::size_t at = 0; at < files_.size(); ++at) {
    const int log = static_cast<int>(at);
    if (files_.current(log) < 0 || files_[log].failed() || !files_.regular(log)) continue;
    if (!files_.still_named(log)) reopen_asked_[at] = true;
  }
}

// The descriptor of `log` closed, the file synced first when the run is resumable; the error
// that failed the file, or 0.
Errno OutputFiles::let_go(int log) {
  OutputFile& file = files_[log];
  const int fd = files_.current(log);
  if (fd < 0) return 0;
  if (sink_ != nullptr && file.unsynced()) {
    if (calls_.sync(fd, false) != 0 && errno != EINVAL) {
      const Errno error = errno;
      fail(log, error);
      return error;
    }
    file.synced();
  }
  return close_descriptor(log);
}

std::size_t OutputFiles::reopen_by_name(bool look) {
  finish_writing();
  if (look) note_moved_names();
  note_reopen_requests();
  std::size_t closed = 0;
  for (std::size_t at = 0; at < files_.size(); ++at) {
    const int log = static_cast<int>(at);
    const bool asked = reopen_asked(log);
    if (asked) reopen_asked_[at] = false;
    if (!asked || files_.current(log) < 0 || files_[log].failed() || !files_.regular(log)) continue;
    ++closed;
    (void)let_go(log);  // a failure is the file's, reported with the others
  }
  return closed;
}

std::uint64_t OutputFiles::task_logs_written() const {
  std::uint64_t written = 0;
  for (std::size_t log = 0; log < files_.size(); ++log)
    written += static_cast<int>(log) != main_ && files_[static_cast<int>(log)].received();
  return written;
}

// Kept apart from append, so that the common case stays a short function: the pieces of a long
// line and its end, failed files, and appends that need a chunk.
void OutputFiles::append_in_new_chunks(int log, std::string_view bytes, bool line_break,
                                       bool line_ends) {
  const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
  if (!line_break && !line_start_) {
    const OutputFile& file = files_[log];
    line_start_ = LineStart{log, file.routed(), moved_lines_, file.moved_mid_line()};
  } else if (line_break) {
    line_start_.reset();
  }
  if (skipping_ > 0 && skipped(log, size)) {
    files_[log].note_received(line_ends ? 1 : 0);
    return;
  }
  // Only one line is ever unfinished: while there is one, every append is its next piece.
  const bool of_long_line = !line_break || line_.log() >= 0 || size > kMostPerPut;
  if (!of_long_line) {
    // Room is made before the destination is worked out: the write-out may fail this very file.
    const std::size_t short_of = size / pool_.chunk_bytes() + 1;
    const bool hand_half_behind =
        !many_files(pool_) && !batch_.failed() && !any_failed_ &&
        half_waiting(pool_.capacity(), pool_.available(), batch_.chunks());
    if (pool_.available() < short_of || hand_half_behind) {
      make_room();
      if (pool_.available() < short_of) flush();
    }
  }
  // Only now: what was written out to make room did not hold these bytes.
  files_[log].route(size);
  const int to = destination(log);
  if (to != log && log != main_) {
    // A failed task log's line counts where it goes from its first byte on, even one whose end
    // never comes; a call header is no line.
    OutputFile& failed = files_[log];
    moved_lines_ += !failed.moved_mid_line() && (line_ends || !line_break);
    failed.set_moved_mid_line(!line_break);
    if (to >= 0) add_foreign(to, log);
  }
  if (line_.skipping()) {  // the rest of a line whose start was lost
    if (line_break) line_.clear();
    return;
  }
  if (to < 0) return;
  if (of_long_line) {
    line_routed_ = log;
    add_to_line(to, bytes, line_break);
    return;
  }
  OutputFile& file = files_[to];
  if (file.chain.empty()) waiting_.push_back(to);
  file.chain.put(bytes, pool_);
  file.chain.put(kFileLineBreak, pool_);
  if (to == log) file.lines += line_ends;
}

// A piece of the unfinished line, or its end, which sends it out with the file's waiting lines.
// A line that comes whole but larger than the buffers take goes the same way.
void OutputFiles::add_to_line(int log, std::string_view bytes, bool line_break) {
  assert((line_.log() < 0 || line_.log() == log) && "every append is the long line's next piece");
  // What goes beyond memory goes to the private file, through the file calls, which the second
  // thread may be using.
  if (line_.bytes() + bytes.size() + kFileLineBreak.size() > UnfinishedLine::kHeldBytes) {
    finish_writing();
  }
  Errno error = 0;
  if (!line_break) {
    error = line_.append(log, bytes);
  } else if (line_.log() < 0) {
    error = line_.append(log, bytes);
    if (error == 0) error = line_.end({}, kFileLineBreak);
  } else {
    error = line_.end(bytes, kFileLineBreak);
  }
  if (error != 0) {
    report(log, error, FileFailure::Kind::line_lost);
    note_gap(line_routed_);
    lines_lost_ = true;
    return;
  }
  if (!line_break) return;
  finish_writing();
  write_out(log);
}

// The lines of `from`, a failed file, go into the chain of `to` from now on.
void OutputFiles::add_foreign(int to, int from) {
  if (files_[from].hand_lines_to(to)) files_[to].takes_lines_of(from);
}

void OutputFiles::drop_unfinished_line() {
  line_.clear();
  if (!line_start_) return;
  const LineStart start = *std::exchange(line_start_, std::nullopt);
  OutputFile& file = files_[start.log];
  // Pieces left out as a killed run's bytes, which that run wrote whole: read again, they are
  // left out again.
  if (file.take_back_line(start.routed, start.moved_mid_line)) ++skipping_;
  moved_lines_ = start.moved_lines;
}

void OutputFiles::close_all() {
  flush();
  if (line_.open()) {
    // The input ended inside its last line: it goes as it is, as a later run would find it.
    line_.left_unended();
    write_out(line_.log());
  }
  line_.clear();  // the rest of a lost line will not come
  // A close that fails (a write the system deferred) fails its file as it comes: it is among the
  // failures the run takes after this and counts in its status.
  for (std::size_t log = 0; log < files_.size(); ++log)
    (void)close_descriptor(static_cast<int>(log));
}

}  // namespace vorpalog
