#include "io/output_files.h"

#include <algorithm>
#include <bit>

#include "io/file_tail.h"
#include "io/write_all.h"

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

OutputFiles::OutputFiles()
    : pool_(pool_shape(1).bytes, pool_shape(1).chunk_bytes),
      iov_(pool_.capacity()),
      behind_iov_(pool_.capacity()) {}

OutputFiles::~OutputFiles() {
  flush();
}

// Only whole lines are written behind, to files that have not failed, and only while the
// buffers keep their shape: a failure, a long line or a change of the buffers needs the plain
// write-out, which knows about them. Many files, with their small chunks, share descriptors
// that a write-out may close, so they are written here too.
bool OutputFiles::may_write_behind() const {
  if (any_failed_ || behind_failed_ || pool_.chunk_bytes() < kLeastChunkBehind) return false;
  if (!pool_keeps_shape()) return false;
  for (const File& file : files_) {
    if (file.line.open() != 0 || file.line.torn() != 0 || file.line.skipping()) return false;
  }
  return true;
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
void OutputFiles::write_fullest() {
  std::vector<int> fullest = waiting_;
  std::sort(fullest.begin(), fullest.end(),
            [this](int a, int b) { return files_[a].chain.chunks() > files_[b].chain.chunks(); });
  for (const int log : fullest) {
    if (pool_.available() >= pool_.capacity() / 2) break;
    write_out(log);
  }
  std::erase_if(waiting_, [this](int log) { return files_[log].chain.empty(); });
  if (waiting_.empty()) reshape_pool();
}

// What waits here becomes the batch of the second thread, which must have none in hand.
void OutputFiles::write_behind() {
  std::vector<WriteBehind::Job> jobs;
  std::size_t chunks = 0;
  for (const int log : waiting_) {
    File& file = files_[log];
    if (file.chain.empty()) continue;
    const Result<int> fd = descriptor(log);
    if (!fd.ok() || any_failed_) break;
    iovec* iov = behind_iov_.data() + chunks;
    const int count = file.chain.iovecs(iov);
    jobs.push_back({fd.value, iov, count});
    chunks += static_cast<std::size_t>(count);
  }
  // Every descriptor must still be open when the batch starts: one closed to make room for
  // another file's could be reused by the next open.
  bool all_open = jobs.size() == waiting_.size() && !any_failed_;
  for (std::size_t i = 0; all_open && i < jobs.size(); ++i)
    all_open = descriptors_.current(waiting_[i]) == jobs[i].fd;
  if (!all_open) {
    flush();
    return;
  }
  for (const int log : waiting_)
    files_[log].writing.splice(files_[log].chain);
  behind_files_ = std::exchange(waiting_, {});
  behind_chunks_ = chunks;
  behind_.start(std::move(jobs));
}

void OutputFiles::finish_writing() {
  if (!behind_.busy()) return;
  const WriteBehind::Outcome outcome = behind_.wait();
  for (std::size_t i = 0; i < behind_files_.size(); ++i) {
    File& file = files_[behind_files_[i]];
    if (i < outcome.written) {
      file.writing.release(pool_);
      continue;
    }
    if (file.chain.empty()) waiting_.push_back(behind_files_[i]);
    file.chain.splice_front(file.writing);
  }
  if (outcome.written < behind_files_.size()) behind_failed_ = true;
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

// The whole chain goes in one call, so the kernel only ever gets whole lines.
void OutputFiles::write_out(int log) {
  File& file = files_[log];
  if (file.chain.empty()) return;
  if (file.failed && log != main_) {  // its close failed while these bytes waited
    hand_over(log);
    return;
  }
  const Result<int> fd = descriptor(log);
  const int count = file.chain.iovecs(iov_.data());
  const Errno error = fd.ok() ? append_or_undo(fd.value, iov_.data(), count) : fd.error;
  if (error == 0) {
    file.chain.release(pool_);
    file.line.waiting_written();
    return;
  }
  fail(log, error);
  if (log != main_) {
    close_descriptor(log);
    hand_over(log);
    return;
  }
  // The main log has no stand-in: these lines are lost, and so is a line whose start the file
  // holds and whose rest was among them or is still to come.
  file.chain.release(pool_);
  cut_tail(descriptors_.name(log), file.line.torn());
  file.line.start_lost();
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
  const bool torn = line.torn() > 0;
  if (torn) {
    write_out(main_);  // what the main log holds comes before the line
    const std::string& name = descriptors_.name(log);
    const Result<int> to = descriptor(main_);
    const Errno error = to.ok() ? copy_tail(name, line.torn(), to.value) : to.error;
    cut_tail(name, line.torn());
    if (error != 0) {
      fail(main_, error);
      file.chain.release(pool_);
      main.line.took_over(line, false);
      main.line.start_lost();
      return;
    }
  }
  main.line.took_over(line, torn);
  if (main.chain.empty() && !file.chain.empty()) waiting_.push_back(main_);
  main.chain.splice(file.chain);
}

void OutputFiles::drop_unfinished_line() {
  finish_writing();
  for (std::size_t log = 0; log < files_.size(); ++log) {
    File& file = files_[log];
    if (file.line.open() == 0) continue;
    file.chain.drop_last(file.line.open() - file.line.open_in_file(), pool_);
    if (file.line.open_in_file() > 0) {
      cut_tail(descriptors_.name(static_cast<int>(log)), file.line.open_in_file());
    }
    file.line.line_taken_back();
  }
}

// A failing task log hands its bytes to the main log, which may join the list while it is
// being worked through.
void OutputFiles::flush() {
  finish_writing();
  for (std::size_t i = 0; i < waiting_.size(); ++i)
    write_out(waiting_[i]);
  waiting_.clear();
  reshape_pool();
}

// Only now, with every chunk back, may the buffers change.
void OutputFiles::reshape_pool() {
  const PoolShape shape = pool_shape(files_.size());
  if (pool_.reshape(shape.bytes, shape.chunk_bytes) && iov_.size() < pool_.capacity()) {
    iov_.resize(pool_.capacity());
  }
  if (pool_.chunk_bytes() >= kLeastChunkBehind && behind_iov_.size() < pool_.capacity()) {
    behind_iov_.resize(pool_.capacity());
  }
}

void OutputFiles::close_all() {
  flush();
  for (std::size_t log = 0; log < files_.size(); ++log)
    close_descriptor(static_cast<int>(log));
}

}  // namespace vorpalog
