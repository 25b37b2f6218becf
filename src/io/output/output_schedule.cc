// When what waits is written out, and where: here or on the second thread.
#include <algorithm>
#include <cassert>
#include <utility>

#include "io/output/output_files.h"
#include "io/output/pool_shape.h"
#include "io/output/write_schedule.h"

namespace vorpalog {

// Only whole lines are written behind, and only while no file has failed and the buffers keep
// their shape: a failure, or a change of the buffers, needs the plain write-out, which knows about
// them. Many files, with their small chunks, share descriptors
// that a write-out may close, so they are written here too.
bool OutputFiles::may_write_behind() const {
  if (any_failed_ || batch_.failed() || many_files(pool_)) return false;
  return keeps_shape(pool_, files_.size());
}

// Whether the file's write-out needs nothing but the calls: a regular file that this run left
// ending a line (no look at a FIFO, a device, a first write or a failure).
bool OutputFiles::goes_behind(int log) const {
  return files_[log].end() != OutputFile::kUnknownEnd && !files_[log].failed() &&
         files_.regular(log) && !reopen_asked(log);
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
  const std::vector<int> group =
      fullest_first(waiting_, chunks, pool_.available(), pool_.capacity() / 2, main_);
  write_out_together(group);
  std::erase_if(waiting_, [this](int log) { return files_[log].chain.empty(); });
  if (waiting_.empty()) reshape_pool();
}

// What waits here becomes the batch of the second thread, which must have none in hand. The
// files that need more than the calls are written here first. A failure on the way, or a
// descriptor that had to be opened again, leaves the rest to flush(), which puts the main log
// last too.
void OutputFiles::write_behind() {
  maybe_compact();  // before the batch holds descriptors: a rewrite syncs, which may close some
  if (names_look_due()) note_moved_names();
  note_reopen_requests();  // a file to open anew is written here, where its end is looked at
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
    // Reopened, and something else by now, or a new file for a request that came meanwhile.
    if (!fd.ok() || !goes_behind(log)) break;
    OutputFile& file = files_[log];
    assert(file.foreign().empty() && "no failed file's lines go behind");
    WriteOutJob job;
    job.fd = fd.value;
    job.regular = true;
    job.end = file.end();
    prepare_record(job, log, false);
    file.to_batch(job_to_.empty() ? file.sent() : job_to_.front().second,
                  job.journal != nullptr ? std::string_view(job_ranges_) : std::string_view());
    if (job.journal != nullptr) job.ranges = &file.batch_ranges();
    batch_.add(log, job, file.chain);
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
  prerecord_batch();
  for (std::size_t i = 0; i < split.behind.size(); ++i) {
    OutputFile& file = files_[split.behind[i]];
    if (batch_.job(i).prerecorded != 0) file.prerecord(batch_.job(i).prerecorded, {}, 0, 0, {}, {});
    file.begin_write_out();
    file.hand_to_batch();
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
      file.written_behind();
      file.note_received(file.batch_written(pool_));
      file.batch_recorded();
      (void)file.take_prerecord();  // its write-out came
      continue;
    }
    if (file.chain.empty()) waiting_.push_back(done.logs[i]);
    file.batch_not_written();
  }
  if (done.written == done.logs.size()) {
    recorded({});
    return;
  }
  const int stopped = done.logs[done.written];
  // The records made ahead for the files not written: the one that failed has its own.
  if (done.stopped_at.record != 0) (void)files_[stopped].take_prerecord();
  cancel_prerecords(done.logs);
  if (done.stopped_at.error != 0) {
    record_failed(done.stopped_at.record);
    if (done.stopped_at.left_part) note_gap(stopped);
    files_[stopped].written_to(OutputFile::kUnknownEnd);
    // The lines it took whole stay where they are; the rest is written again here.
    if (done.stopped_at.left_part && keep_what_the_file_took(stopped, done.stopped_at.taken)) {
      report(stopped, done.stopped_at.error, FileFailure::Kind::piece_left);
    }
  }
  write_out(stopped);
}

// Files written one after the other: their records go ahead, in one write for each slice of them
// made just before its write-outs, while the bytes each record hashes are still in the cache as
// they are written. Over thousands of files, records made for the whole group first had each
// write-out read its chunks from memory twice.
void OutputFiles::write_out_together(std::span<const int> logs) {
  constexpr std::size_t kSlice = 64;
  for (std::size_t at = 0; at < logs.size(); at += kSlice) {
    const std::span<const int> slice = logs.subspan(at, std::min(kSlice, logs.size() - at));
    prerecord_group(slice);
    for (const int log : slice)
      write_out(log);
    cancel_prerecords(slice);
  }
}

// The main log goes last, so that the lines a task log that fails on the way hands it go out in
// the same flush.
void OutputFiles::flush() {
  assert(!writing_out_ && !flushing_ && "a flush is not re-entered");
  flushing_ = true;
  const struct Flushing {
    bool& flag;
    ~Flushing() { flag = false; }  // an allocation that fails on the way leaves by here too
  } flushing{flushing_};
  finish_writing();
  bool main_waiting = false;
  const std::size_t listed = waiting_.size();
  std::vector<int> logs;
  for (std::size_t i = 0; i < listed; ++i) {
    if (waiting_[i] == main_) {
      main_waiting = true;
    } else {
      logs.push_back(waiting_[i]);
    }
  }
  write_out_together(logs);
  // Those listed on the way (the main log, handed a failed file's lines).
  for (std::size_t i = listed; i < waiting_.size(); ++i) {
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
    held += file.chunks_held();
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

}  // namespace vorpalog
