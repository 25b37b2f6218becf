#include "io/output_files.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <unistd.h>

#include "io/file_tail.h"
#include "io/pool_shape.h"
#include "io/write_schedule.h"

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
  return add_file(task_log_name(kind, number), false).value;
}

Result<int> OutputFiles::add_file(std::string name, bool pinned) {
  assert(!batch_.busy() && "no descriptor opens or closes while a batch is out");
  const auto from = written_from_.find(name);
  const Result<int> log = files_.open(std::move(name), pinned);
  note_eviction_failures();
  if (log.ok() && from != written_from_.end()) {
    OutputFile& file = files_[log.value];
    const int fd = files_.current(log.value);
    // What a killed run wrote here lies between where it began and where the file ends now.
    if (!file.written_before && files_.regular(log.value) && fd >= 0) {
      file.written_before.emplace(from->second, regular_size(fd));
      ++comparing_;
    }
    written_from_.erase(from);
  }
  return log;
}

Result<int> OutputFiles::open_main_log_after(std::map<std::string, std::uint64_t> written_from) {
  assert(files_.size() == 0 && "before any file opens");
  written_from_ = std::move(written_from);
  return open_main_log();
}

void OutputFiles::note_starts(std::function<void(const std::string&, std::uint64_t)> note) {
  note_start_ = std::move(note);
}

// A few files each on their own; for many, one call for the file system is far cheaper.
Errno OutputFiles::sync() {
  constexpr std::size_t kSyncedOneByOne = 64;
  finish_writing();
  std::vector<int> unsynced;
  for (std::size_t log = 0; log < files_.size(); ++log) {
    if (files_[static_cast<int>(log)].unsynced) unsynced.push_back(static_cast<int>(log));
  }
  Errno error = 0;
  const bool whole_system = unsynced.size() > kSyncedOneByOne;
  for (const int log : unsynced) {
    const Result<int> fd = descriptor(log);
    if (!fd.ok()) {
      error = error != 0 ? error : fd.error;
      continue;
    }
    if (whole_system ? ::syncfs(fd.value) != 0 : ::fsync(fd.value) != 0 && errno != EINVAL) {
      error = error != 0 ? error : errno;
    }
    files_[log].unsynced = false;
    if (whole_system) break;
  }
  if (whole_system) {
    for (const int log : unsynced)
      files_[log].unsynced = false;
  }
  return error;
}

Result<int> OutputFiles::descriptor(int log) {
  assert(!batch_.busy() && "no descriptor opens or closes while a batch is out");
  const Result<int> fd = files_.get(log);
  note_eviction_failures();
  return fd;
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
  const int to = destination(log);
  if (to != log && log != main_) {
    // A failed task log's line counts where it goes from its first byte on, even one whose end
    // never comes; a call header is no line.
    OutputFile& failed = files_[log];
    moved_lines_ += !failed.moved_mid_line && (line_ends || !line_break);
    failed.moved_mid_line = !line_break;
  }
  if (line_.skipping()) {  // the rest of a line whose start was lost
    if (line_break) line_.clear();
    return;
  }
  if (to < 0) return;
  if (of_long_line) {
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
    return;
  }
  if (!line_break) return;
  finish_writing();
  write_out(log);
}

// Only whole lines are written behind, and only while no file has failed and the buffers keep
// their shape: a failure, or a change of the buffers, needs the plain write-out, which knows about
// them. Many files, with their small chunks, share descriptors
// that a write-out may close, so they are written here too.
bool OutputFiles::may_write_behind() const {
  if (any_failed_ || batch_.failed() || many_files(pool_) || comparing_ > 0) return false;
  return keeps_shape(pool_, files_.size());
}

// Whether the file's write-out needs nothing but the calls: a regular file that this run left
// ending a line (no look at a FIFO, a device, a first write or a failure).
bool OutputFiles::goes_behind(int log) const {
  return files_[log].end() != OutputFile::kUnknownEnd && !files_[log].failed() &&
         files_.regular(log);
}

// Called when the chunks that are not being written run short.
void OutputFiles::make_room() {
  finish_writing();
  if (waiting_.empty()) return;
  // Many files, each holding a little: the fullest, until half the pool is free. Else half the
  // pool to the second thread while the other half fills, or, when that may not be, all here.
  if (many_files(pool_) && keeps_shape(pool_, files_.size())) {
    write_fullest();
  } else if (may_write_behind()) {
    write_behind();
  } else {
    flush();
  }
}

// A file written out at once (a long line's end, a hand-over) stays listed, and may be listed
// again by its next append: each is taken once, and those with nothing waiting not at all.
void OutputFiles::list_waiting_once() {
  std::vector<bool> listed(files_.size());
  std::erase_if(waiting_, [&](int log) {
    const auto at = static_cast<std::size_t>(log);
    if (files_[log].chain.empty() || listed[at]) return true;
    listed[at] = true;
    return false;
  });
}

void OutputFiles::write_fullest() {
  list_waiting_once();
  const auto chunks = [this](int log) { return files_[log].chain.chunks(); };
  for (const int log :
       fullest_first(waiting_, chunks, pool_.available(), pool_.capacity() / 2, main_))
    write_out(log);
  std::erase_if(waiting_, [this](int log) { return files_[log].chain.empty(); });
  if (waiting_.empty()) reshape_pool();
}

// What waits here becomes the batch of the second thread, which must have none in hand. The
// files that need more than the calls are written here first. A failure on the way, or a
// descriptor that had to be opened again, leaves the rest to flush(), which puts the main log
// last too.
void OutputFiles::write_behind() {
  list_waiting_once();
  std::vector<int> waiting = std::exchange(waiting_, {});
  const BehindSplit split = split_for_behind(
      waiting, [this](int log) { return goes_behind(log); }, main_);
  std::size_t written_here = 0;
  for (; written_here < split.here.size() && !any_failed_; ++written_here)
    write_out(split.here[written_here]);
  for (const int log : split.behind) {
    if (any_failed_) break;
    const Result<int> fd = descriptor(log);
    if (!fd.ok() || !files_.regular(log)) break;  // reopened, and something else by now
    batch_.add(log, fd.value, files_[log].end(), files_[log].chain);
  }
  // Every descriptor must still be open when the batch starts: one closed to make room for
  // another file's could be reused by the next open.
  bool all_open = batch_.size() == split.behind.size() && !any_failed_;
  for (std::size_t i = 0; all_open && i < batch_.size(); ++i)
    all_open = files_.current(split.behind[i]) == batch_.fd(i);
  if (!all_open) {
    batch_.drop();
    waiting_.insert(waiting_.end(), split.here.begin() + static_cast<std::ptrdiff_t>(written_here),
                    split.here.end());
    waiting_.insert(waiting_.end(), split.behind.begin(), split.behind.end());
    flush();
    return;
  }
  for (const int log : split.behind) {
    OutputFile& file = files_[log];
    assert(file.writing.empty() && "a file is in one batch at a time");
    file.begin_write_out();
    file.writing.splice(file.chain);
    file.writing_lines = std::exchange(file.lines, 0);
  }
  batch_.start();
}

// A file the batch did not write gets its lines back in front of those that came since, and is
// written the plain way at once: that waits for a lock another run held, and makes a write that
// failed again, so that it fails for real and its failure is handled here. The files after it
// were not tried. After a failure, everything is written here.
void OutputFiles::finish_writing() {
  if (!batch_.busy()) return;
  const WriteBehind::Done done = batch_.wait();
  for (std::size_t i = 0; i < done.logs.size(); ++i) {
    OutputFile& file = files_[done.logs[i]];
    file.end_write_out();
    if (i < done.written) {
      file.written_to(done.ends[i]);
      file.unsynced = true;
      file.note_received(file.writing_lines);
      file.writing.release(pool_);
      file.writing_lines = 0;
      continue;
    }
    if (file.chain.empty()) waiting_.push_back(done.logs[i]);
    file.chain.splice_front(file.writing);
    file.lines += std::exchange(file.writing_lines, 0);
  }
  if (done.written == done.logs.size()) return;
  const int stopped = done.logs[done.written];
  if (done.stopped_at.error != 0) {
    files_[stopped].written_to(OutputFile::kUnknownEnd);
    // The lines it took whole stay where they are; the rest is written again here.
    if (done.stopped_at.left_part && keep_what_the_file_took(stopped, done.stopped_at.taken)) {
      report(stopped, done.stopped_at.error, FileFailure::Kind::piece_left);
    }
  }
  write_out(stopped);
}

// The main log goes last, so that the lines a task log that fails on the way hands it go out in
// the same flush.
void OutputFiles::flush() {
  finish_writing();
  bool main_waiting = false;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i] == main_) {
      main_waiting = true;
    } else {
      write_out(waiting_[i]);
    }
  }
  waiting_.clear();
  if (main_ >= 0 && main_waiting) write_out(main_);
  assert(chunks_agree() && "every chunk handed out is in a file's chain");
  reshape_pool();
}

// The pool's count of chunks handed out against the chains that hold them: a chunk lost would
// shrink the pool for the rest of the run, one held twice would mix two files' lines.
bool OutputFiles::chunks_agree() const {
  std::size_t held = 0;
  for (const OutputFile& file : files_)
    held += file.chain.chunks() + file.writing.chunks();
  return held + pool_.available() == pool_.capacity();
}

// Only now, with every chunk back, may the buffers change.
void OutputFiles::reshape_pool() {
  const PoolShape shape = pool_shape(files_.size());
  if (pool_.reshape(shape.bytes, shape.chunk_bytes) && iov_.size() < pool_.capacity() + 2) {
    iov_.resize(pool_.capacity() + 2);
  }
  if (!many_files(pool_)) batch_.fit(pool_.capacity());
}

void OutputFiles::drop_unfinished_line() {
  line_.clear();
}

void OutputFiles::close_all() {
  flush();
  if (line_.open()) {
    // The input ended inside its last line: it goes as it is, as a later run would find it.
    line_.left_unended();
    write_out(line_.log());
  }
  line_.clear();  // the rest of a lost line will not come
  for (std::size_t log = 0; log < files_.size(); ++log)
    close_descriptor(static_cast<int>(log));
}

}  // namespace vorpalog
