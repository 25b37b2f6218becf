#include "io/output/file_write_out.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "io/output/file_tail.h"
#include "routing/log_files.h"

namespace vorpalog {
namespace {

// Written so far, and the first error: the pieces of one write-out go on only while all went.
struct Progress {
  Errno error = 0;
  std::uint64_t bytes = 0;

  void add(const Written& written) {
    bytes += written.bytes;
    error = written.error;
  }
};

// Back to `size`, only when the file holds nothing after this run's `added` bytes.
bool undo(int fd, std::uint64_t size, std::uint64_t added, FileCalls& calls) {
  return regular_size(fd) == size + added && calls.truncate(fd, size) == 0;
}

}  // namespace

WriteOutcome write_out_file(const WriteOutJob& job, StopGrace* grace, FileCalls& calls) {
  assert(job.count >= 1 && "iov[0] is the room for a line break");
  WriteOutcome outcome;
  if (grace != nullptr) {
    outcome.error = lock_file(job.fd, *grace);
    if (outcome.error != 0) return outcome;
  } else if (!lock_file_at_once(job.fd)) {
    outcome.lock_held = true;
    return outcome;
  }
  std::uint64_t size = 0;
  int first = 1;
  if (job.break_first) {
    job.iov[0] = {const_cast<char*>(kFileLineBreak.data()), kFileLineBreak.size()};
    first = 0;
  }
  if (job.regular) {
    size = regular_size(job.fd);
    if (size != job.end) {
      const FileEnd end = settle_end(job.fd, size);
      size = end.size;
      if (end.inside_line) {
        job.iov[0] = {const_cast<char*>(kFileLineBreak.data()), kFileLineBreak.size()};
        first = 0;
      }
    }
  }
  const std::uint64_t lead = first == 0 ? kFileLineBreak.size() : 0;
  outcome.start = size;
  // The record reaches the kernel before the bytes: a kill between the two leaves a record of
  // bytes that are not there, which the next run sees, never bytes without a record.
  if (job.journal != nullptr) {
    const bool as_made = job.prerecorded != 0 && size == job.prerecorded_at && first == 1;
    outcome.record = as_made ? job.prerecorded : job.journal->before_write(job, size, first == 0);
    if (const Errno error = job.journal->record_error(); error != 0) {
      outcome.error = error;
      outcome.unnoted = true;
      unlock_file(job.fd);
      return outcome;
    }
  }
  Progress done;
  // Into a regular file, every call but the last ends at a page boundary: a kill between two
  // leaves what a kill inside one leaves, which the next run takes for this run's torn write.
  const std::optional<std::uint64_t> at = job.regular ? std::optional(size) : std::nullopt;
  done.add(at ? writev_all_at(job.fd, job.iov + first, job.count - first, *at, grace, calls)
              : writev_all(job.fd, job.iov + first, job.count - first, grace, calls));
  if (done.error == 0 && job.line != nullptr) {
    done.add(
        job.line->write_to(job.fd, grace, at ? std::optional(*at + done.bytes) : std::nullopt));
  }
  if (done.error == 0) {
    if (job.regular && job.ends_line) outcome.end = size + done.bytes;
  } else {
    outcome.error = done.error;
    outcome.taken = done.bytes > lead ? done.bytes - lead : 0;
    if (done.bytes > 0) {
      outcome.left_part = !job.regular || !undo(job.fd, size, done.bytes, calls);
    }
  }
  unlock_file(job.fd);
  return outcome;
}

}  // namespace vorpalog
