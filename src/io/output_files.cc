#include "io/output_files.h"

#include <algorithm>
#include <bit>

#include "io/file_tail.h"

namespace vorpalog {
namespace {

// The buffers. For a few hundred files, 64 KiB a file, 2 to 8 MiB: half of it is written on the
// second thread while the other half fills, and so little is cycled through that it stays in the
// processor's caches. For more, 8 MiB and 512 bytes a file, so that a log spread over thousands
// of tasks still gathers several lines per file between two write-outs; chunks are then cut so
// that every file can hold four, as a file's last chunk is half full on average.
constexpr std::size_t kFewFiles = 256;
constexpr std::size_t kLeastPoolBytes = 2 << 20;
constexpr std::size_t kPoolBytes = 8 << 20;
constexpr std::size_t kPoolBytesPerFile = 512;
// The most one put may hold: a larger unit goes in as pieces of a line, so that each piece fits
// the pool once it is emptied, whatever its shape. The line reader never hands over a unit this
// large.
constexpr std::size_t kMostPerPut = kLeastPoolBytes / 2;

// Chunks this large mean a few hundred files at most: their writes go to the second thread. Below,
// the many files' descriptors may be closed to make room while a write-out would run.
constexpr std::size_t kLeastChunkBehind = 4096;

struct PoolShape {
  std::size_t bytes;
  std::size_t chunk_bytes;
};

PoolShape pool_shape(std::size_t files) {
  files = std::max<std::size_t>(files, 1);
  if (files <= kFewFiles) {
    const std::size_t bytes =
        std::clamp<std::size_t>(files * (64 << 10), kLeastPoolBytes, kPoolBytes);
    return {bytes, std::clamp(std::bit_floor(bytes / (2 * files)), kLeastChunkBehind, kChunkBytes)};
  }
  const std::size_t bytes = kPoolBytes + kPoolBytesPerFile * files;
  return {bytes, std::clamp(std::bit_floor(bytes / (4 * files)), kSmallestChunk, kChunkBytes)};
}

}  // namespace

OutputFiles::OutputFiles(const Stop& stop, FileCalls& calls)
    : pool_(pool_shape(1).bytes, pool_shape(1).chunk_bytes),
      grace_(stop),
      calls_(calls),
      iov_(pool_.capacity() + 2),
      behind_(calls),
      behind_iov_(pool_.capacity()) {}

OutputFiles::~OutputFiles() {
  flush();
}

// Only whole lines are written behind, and only while no file has failed and the buffers keep
// their shape: a failure, a long line, lines handed over to wait for the end of one, or a change
// of the buffers needs the plain write-out, which knows about them. Many files, with their small
// chunks, share descriptors that a write-out may close, so they are written here too.
bool OutputFiles::may_write_behind() const {
  if (any_failed_ || behind_failed_ || pool_.chunk_bytes() < kLeastChunkBehind) return false;
  if (!pool_keeps_shape() || !parked_.empty()) return false;
  for (const File& file : files_) {
    if (file.line.open() != 0 || file.line.torn() != 0 || file.line.skipping()) return false;
  }
  return true;
}

// Whether the file's write-out needs nothing but the calls: no look at its end under the lock
// (the first write of the run made it), no wait for another run's lock, none for a reader (a
// FIFO, a device), no lock of its own kept, no failure rules.
bool OutputFiles::goes_behind(int log) const {
  const File& file = files_[log];
  return file.settled && !file.failed && !file.locked && !file.lock_was_held &&
         descriptors_.regular(log);
}

// Whether the pool has the size and chunks it should have for the files opened so far.
bool OutputFiles::pool_keeps_shape() const {
  const PoolShape shape = pool_shape(files_.size());
  return shape.chunk_bytes == pool_.chunk_bytes() &&
         shape.bytes <= pool_.bytes() + pool_.bytes() / 8;
}

// Called when the chunks that are not being written run short.
void OutputFiles::make_room() {
  finish_writing();
  if (waiting_.empty()) return;
  if (pool_.chunk_bytes() < kLeastChunkBehind && pool_keeps_shape()) {
    write_fullest();
  } else if (may_write_behind()) {
    write_behind();
  } else {
    flush();
  }
}

// With many files, each holding a little, the files that hold the most are written until half
// the pool is free; the others gather more lines first, so that each write carries more of them.
// The main log goes last among them, as in flush().
void OutputFiles::write_fullest() {
  std::vector<int> fullest = waiting_;
  std::sort(fullest.begin(), fullest.end(),
            [this](int a, int b) { return files_[a].chain.chunks() > files_[b].chain.chunks(); });
  std::size_t free = pool_.available();
  std::size_t chosen = 0;
  for (; chosen < fullest.size() && free < pool_.capacity() / 2; ++chosen)
    free += files_[fullest[chosen]].chain.chunks();
  fullest.resize(chosen);
  if (const auto main = std::find(fullest.begin(), fullest.end(), main_); main != fullest.end())
    std::rotate(main, main + 1, fullest.end());
  for (const int log : fullest)
    write_out(log);
  std::erase_if(waiting_, [this](int log) { return files_[log].chain.empty(); });
  if (waiting_.empty()) reshape_pool();
}

// What waits here becomes the batch of the second thread, which must have none in hand. The
// files that need more than the calls are written here first. The main log goes last both here
// and in the batch: a failure on the way leaves the rest to flush(), which puts it last too.
void OutputFiles::write_behind() {
  std::vector<int> batch;
  std::vector<int> here;
  for (const int log : std::exchange(waiting_, {})) {
    if (!files_[log].chain.empty()) (goes_behind(log) ? batch : here).push_back(log);
  }
  for (std::vector<int>* files : {&batch, &here}) {
    if (const auto main = std::find(files->begin(), files->end(), main_); main != files->end())
      std::rotate(main, main + 1, files->end());
  }
  std::size_t written_here = 0;
  for (; written_here < here.size() && !any_failed_; ++written_here)
    write_out(here[written_here]);
  std::vector<WriteBehind::Job> jobs;
  std::size_t chunks = 0;
  for (const int log : batch) {
    if (any_failed_) break;
    const Result<int> fd = descriptor(log);
    if (!fd.ok() || !descriptors_.regular(log)) break;  // reopened, and something else by now
    iovec* iov = behind_iov_.data() + chunks;
    const int count = files_[log].chain.iovecs(iov);
    jobs.push_back({fd.value, iov, count});
    chunks += static_cast<std::size_t>(count);
  }
  // Every descriptor must still be open when the batch starts: one closed to make room for
  // another file's could be reused by the next open. A failure above calls for the plain way.
  bool all_open = jobs.size() == batch.size() && !any_failed_;
  for (std::size_t i = 0; all_open && i < jobs.size(); ++i)
    all_open = descriptors_.current(batch[i]) == jobs[i].fd;
  if (!all_open) {
    waiting_.insert(waiting_.end(), here.begin() + static_cast<std::ptrdiff_t>(written_here),
                    here.end());
    waiting_.insert(waiting_.end(), batch.begin(), batch.end());
    flush();
    return;
  }
  if (batch.empty()) return;
  for (const int log : batch)
    files_[log].writing.splice(files_[log].chain);
  behind_files_ = std::move(batch);
  behind_chunks_ = chunks;
  behind_.start(std::move(jobs));
}

// A file the batch did not write gets its lines back in front of those that came since. One
// whose lock another run held is written the plain way next, which waits for the lock; the ones
// after it were not tried. A write that failed is made again the plain way, so that it fails
// for real and its failure is handled there; from then on everything is written there.
void OutputFiles::finish_writing() {
  if (!behind_.busy()) return;
  const WriteBehind::Outcome outcome = behind_.wait();
  for (std::size_t i = 0; i < behind_files_.size(); ++i) {
    const int log = behind_files_[i];
    File& file = files_[log];
    if (i < outcome.written) {
      file.writing.release(pool_);
      continue;
    }
    if (file.chain.empty()) waiting_.push_back(log);
    file.chain.splice_front(file.writing);
    if (i == outcome.written) file.lock_was_held = outcome.lock_held;
  }
  if (outcome.written < behind_files_.size() && !outcome.lock_held) behind_failed_ = true;
  behind_files_.clear();
  behind_chunks_ = 0;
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
  const Result<int> log = descriptors_.open(std::move(name), pinned);
  if (log.ok()) files_.emplace_back();
  return log;
}

Result<int> OutputFiles::descriptor(int log) {
  const Result<int> fd = descriptors_.get(log);
  if (descriptors_.has_eviction_failures()) {
    for (const auto& [evicted, error] : descriptors_.take_eviction_failures())
      fail(evicted, error);
  }
  return fd;
}

Errno OutputFiles::close_descriptor(int log) {
  files_[log].locked = false;  // a lock goes with its descriptor
  const Errno error = descriptors_.close(log);
  if (error != 0) fail(log, error);
  return error;
}

void OutputFiles::fail(int log, Errno error) {
  any_failed_ = true;
  File& file = files_[log];
  if (file.failed) return;
  file.failed = true;
  new_failures_.push_back({descriptors_.name(log), error});
}

// Where the bytes for `log` go: to the file itself while it is sound, to the main log for a task
// log that failed; nowhere (-1) when they are the rest of a line whose start was lost, or when
// there is no main log.
int OutputFiles::destination(int log, bool line_break) {
  if (!files_[log].failed) return log;
  const int to = main_;
  if (to < 0) return -1;
  OpenLine& line = files_[to].line;
  if (!line.skipping()) return to;
  if (line_break) line.line_ended();
  return -1;
}

// Kept apart from append, so that the common case stays a short function.
void OutputFiles::append_in_new_chunks(int log, std::string_view bytes, bool line_break) {
  for (; bytes.size() + kFileLineBreak.size() > kMostPerPut; bytes.remove_prefix(kMostPerPut)) {
    append_in_new_chunks(log, bytes.substr(0, kMostPerPut), false);
  }
  const std::size_t size = bytes.size() + (line_break ? kFileLineBreak.size() : 0);
  // Room is made before the destination is worked out: the write-out may fail this very file.
  // Half the pool is written behind as soon as it holds waiting lines.
  const std::size_t short_of = size / pool_.chunk_bytes() + 1;
  const bool half_waiting =
      pool_.chunk_bytes() >= kLeastChunkBehind && !behind_failed_ && !any_failed_ &&
      pool_.capacity() - pool_.available() - behind_chunks_ >= pool_.capacity() / 2;
  if (pool_.available() < short_of || half_waiting) {
    make_room();
    if (pool_.available() < short_of) flush();
  }
  const int to = destination(log, line_break);
  if (to < 0) return;
  File& file = files_[to];
  if (file.chain.empty()) waiting_.push_back(to);
  file.chain.put(bytes, pool_);
  if (line_break) file.chain.put(kFileLineBreak, pool_);
  note(file.line, bytes.size(), line_break);
}

// Takes the file's lock for a write-out, unless it is kept already.
Errno OutputFiles::lock(int log, int fd) {
  File& file = files_[log];
  if (file.locked) return 0;
  const Errno error = lock_file(fd, grace_);
  if (error != 0) return error;
  file.locked = true;
  descriptors_.hold(log, true);
  return 0;
}

// Keeps the lock while the file holds the start of a line whose end is still to come, so that
// no other run writes in between.
void OutputFiles::unlock_unless_torn(int log) {
  File& file = files_[log];
  if (!file.locked || file.line.torn() > 0) return;
  unlock_file(descriptors_.current(log));
  file.locked = false;
  descriptors_.hold(log, false);
}

// The line break that a file left ending inside a line (an input that ended inside one, a run
// that was killed) needs before this run's first bytes, looked at under the lock.
std::string_view OutputFiles::lead_in(int log, int fd) {
  if (files_[log].settled || !descriptors_.regular(log)) return {};
  return settle_end(fd) ? kFileLineBreak : std::string_view();
}

// The whole chain goes in one call, so the kernel only ever gets whole lines. The main log may
// hold back the last `hold_back` bytes, its own line whose end has not come.
void OutputFiles::write_out(int log, std::uint64_t hold_back) {
  File& file = files_[log];
  file.lock_was_held = false;  // this write-out waits for the lock if it must
  if (log == main_ && file.line.open() == 0) file.chain.splice(parked_);
  if (file.chain.empty()) return;
  if (file.failed && log != main_) {  // its close failed while these bytes waited
    hand_over(log);
    return;
  }
  const Result<int> fd = descriptor(log);
  Errno error = fd.ok() ? lock(log, fd.value) : fd.error;
  Written written;
  if (error == 0) {
    const std::string_view prefix = lead_in(log, fd.value);
    int count = 0;
    if (!prefix.empty()) iov_[count++] = {const_cast<char*>(prefix.data()), prefix.size()};
    const int first = count;
    count += file.chain.iovecs(iov_.data() + count);
    std::uint64_t chain_bytes = 0;
    for (int i = first; i < count; ++i)
      chain_bytes += iov_[i].iov_len;
    if (log == main_) count = with_handed_over(first, count);
    for (std::uint64_t left = hold_back; left > 0;) {
      iovec& last = iov_[count - 1];
      const std::uint64_t cut = std::min<std::uint64_t>(left, last.iov_len);
      last.iov_len -= cut;
      left -= cut;
      if (last.iov_len == 0) --count;
    }
    written = append_or_undo(fd.value, iov_.data(), count, &grace_, calls_);
    error = written.error;
    if (error == 0) {
      file.settled = true;
      if (log == main_ && file.line.open_in_file() == 0) parked_.release(pool_);
      if (hold_back > 0) {
        file.chain.drop_first(chain_bytes - hold_back, pool_);
        file.line.lines_written();
      } else {
        file.chain.release(pool_);
        file.line.waiting_written();
      }
      // Only a line's start left in the file is ever cut back or copied, under the lock kept
      // since: then the file's size is needed, and it is where this write ended.
      if (file.line.torn() > 0) file.size = append_end(fd.value);
      unlock_unless_torn(log);
      return;
    }
  }
  fail(log, error);
  if (log != main_) {
    const bool lost = !descriptors_.regular(log) && keep_what_the_stream_took(log, written.bytes);
    hand_over(log);
    if (lost && main_ >= 0) files_[main_].line.skip_rest();
    close_descriptor(log);
    return;
  }
  // The main log has no stand-in: these lines are lost, and so is a line whose start the file
  // holds and whose rest was among them or is still to come.
  file.chain.release(pool_);
  if (file.line.open_in_file() == 0) parked_.release(pool_);
  if (file.line.torn() > 0) {
    cut_back(descriptors_.current(log), file.size - file.line.torn(), file.line.torn());
  }
  file.line.start_lost();
  unlock_unless_torn(log);
}

// A FIFO or a device cannot be cut back: the lines it took of a failed write stay there, and
// what is handed on starts with the first line it did not take whole. When it took the start of
// the line in progress, in this write or an earlier one, and not its end, the line can be made
// whole nowhere: its waiting bytes are dropped, and the function tells whether its rest is still
// to come.
bool OutputFiles::keep_what_the_stream_took(int log, std::uint64_t taken) {
  File& file = files_[log];
  std::uint64_t taken_lines = file.chain.through_last_break(taken);
  const OpenLine line = file.line;
  if (taken_lines == 0 && line.torn() > 0) {
    taken_lines = file.chain.through_first_break();
    if (taken_lines == 0) {
      file.chain.release(pool_);
      file.line = {};
      return true;
    }
  }
  file.chain.drop_first(taken_lines, pool_);
  // What stays of the line in progress is in the chain alone now.
  file.line = {};
  file.line.piece_arrived(line.open() - line.open_in_file());
  return false;
}

// A failed task log's waiting bytes go to the main log after what that holds, and so does the
// start of a line the task log holds whose rest is among them: copied, then cut off the task log,
// so that the line stays whole in one file. A main log that cannot take that start loses the
// line, and the waiting bytes with it.
void OutputFiles::hand_over(int log) {
  File& file = files_[log];
  const OpenLine line = std::exchange(file.line, {});
  if (main_ < 0) {
    file.chain.release(pool_);
    return;
  }
  File& main = files_[main_];
  // Only one line is ever unfinished: when it is the main log's own, these are whole lines, and
  // at most the rest of a line whose start this file holds.
  const bool main_inside_line = main.line.open() > 0;
  const bool torn = line.torn() > 0;
  if (torn) {
    // What the main log holds comes before the line; its own unfinished line waits in its chain.
    write_out(main_, main.line.open() - main.line.open_in_file());
    const int from = descriptors_.current(log);  // kept open with the lock
    const Result<int> to = descriptor(main_);
    Errno error = to.ok() ? lock(main_, to.value) : to.error;
    if (error == 0) {
      const std::string_view prefix = lead_in(main_, to.value);
      const std::uint64_t size = regular_size(to.value);
      const Written copied =
          copy_tail(from, file.size, line.torn(), prefix, to.value, size, grace_);
      error = copied.error;
      if (error == 0) {
        main.settled = true;
        main.size = size + copied.bytes;
      }
    }
    cut_back(from, file.size - line.torn(), line.torn());
    if (error != 0) {
      fail(main_, error);
      file.chain.release(pool_);
      if (!main_inside_line) {
        main.line.took_over(line, false);
        main.line.start_lost();
      }
      unlock_unless_torn(main_);
      return;
    }
  }
  main.line.took_over(line, torn);
  if (main_inside_line) {
    // The main log's chain ends inside a line of its own: these whole lines go before it.
    parked_.splice(file.chain);
    waiting_.push_back(main_);
  } else {
    if (main.chain.empty() && !file.chain.empty()) waiting_.push_back(main_);
    main.chain.splice(file.chain);
  }
}

// The main log's iovecs from `first` to `count`, with the lines handed over while its chain
// ended inside a line put in before that line's bytes; returns the new count. Once the line's
// start is in the file they wait for its end.
int OutputFiles::with_handed_over(int first, int count) {
  const File& main = files_[main_];
  if (parked_.empty() || main.line.open_in_file() > 0) return count;
  int at = count;
  std::uint64_t open = main.line.open();  // all of it waits at the end of the chain
  for (; open > 0 && at > first && open >= iov_[at - 1].iov_len; --at)
    open -= iov_[at - 1].iov_len;
  if (open > 0) {  // the line starts inside this entry: it becomes two
    std::copy_backward(iov_.begin() + at - 1, iov_.begin() + count, iov_.begin() + count + 1);
    iov_[at - 1].iov_len -= open;
    iov_[at].iov_base = static_cast<char*>(iov_[at].iov_base) + iov_[at - 1].iov_len;
    iov_[at].iov_len = open;
    ++count;
  }
  const int handed = parked_.iovecs(iov_.data() + count);
  std::rotate(iov_.begin() + at, iov_.begin() + count, iov_.begin() + count + handed);
  return count + handed;
}

void OutputFiles::drop_unfinished_line() {
  finish_writing();
  for (std::size_t log = 0; log < files_.size(); ++log) {
    File& file = files_[log];
    if (file.line.open() == 0) continue;
    file.chain.drop_last(file.line.open() - file.line.open_in_file(), pool_);
    if (const std::uint64_t in_file = file.line.open_in_file(); in_file > 0) {
      cut_back(descriptors_.current(static_cast<int>(log)), file.size - in_file, in_file);
    }
    file.line.line_taken_back();
    unlock_unless_torn(static_cast<int>(log));
  }
}

// The main log goes last: a task log that fails on the way hands it its lines, and those can go
// in before a long line of the main log only while that line still waits in the chain.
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
  if (main_ >= 0 && (main_waiting || !parked_.empty())) write_out(main_);
  reshape_pool();
}

// Only now, with every chunk back, may the buffers change.
void OutputFiles::reshape_pool() {
  const PoolShape shape = pool_shape(files_.size());
  if (pool_.reshape(shape.bytes, shape.chunk_bytes) && iov_.size() < pool_.capacity() + 2) {
    iov_.resize(pool_.capacity() + 2);
  }
  if (pool_.chunk_bytes() >= kLeastChunkBehind && behind_iov_.size() < pool_.capacity()) {
    behind_iov_.resize(pool_.capacity());
  }
}

void OutputFiles::close_all() {
  flush();
  if (!parked_.empty()) {
    // The input ended inside the main log's last line, whose start was written before a task
    // log failed: the lines that waited for its end follow after a line break, as a later run's
    // would.
    File& main = files_[main_];
    main.chain.put(kFileLineBreak, pool_);
    main.line.line_ended();
    flush();
  }
  for (std::size_t log = 0; log < files_.size(); ++log)
    close_descriptor(static_cast<int>(log));
}

}  // namespace vorpalog
