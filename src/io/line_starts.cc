/*
 * Holds a flag per file handle and a count of the flags set, and ties one lock on the current
 * folder to them: before_keeping() takes it ahead of the first kept file, and forget() releases it
 * once the count is 0.
 */
#include "io/line_starts.h"

#include <fcntl.h>

#include "io/file_tail.h"

namespace vorpalog {

Errno LineStarts::before_keeping(StopGrace& grace) {
  if (folder_held_) return 0;
  if (folder_.get() < 0) {
    folder_ = UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_.get() < 0) return 0;
  }
  if (const Errno error = lock_file(folder_.get(), grace); error != 0) return error;
  folder_held_ = true;
  return 0;
}

void LineStarts::keep(int log) {
  assert(log >= 0 && "a handle");
  assert((folder_held_ || folder_.get() < 0) && "the folder's lock comes first");
  if (static_cast<std::size_t>(log) >= kept_.size())
    kept_.resize(static_cast<std::size_t>(log) + 1);
  if (kept_[log]) return;
  kept_[log] = true;
  ++count_;
}

void LineStarts::forget(int log) {
  if (keeps(log)) {
    kept_[log] = false;
    --count_;
  }
  // Also reached when before_keeping() took the folder's lock but the write-out kept nothing:
  // count_ is 0 while folder_held_ is set.
  if (count_ > 0 || !folder_held_) return;
  unlock_file(folder_.get());
  folder_held_ = false;
}

std::vector<int> LineStarts::kept() const {
  std::vector<int> logs;
  for (std::size_t log = 0; log < kept_.size() && logs.size() < count_; ++log) {
    if (kept_[log]) logs.push_back(static_cast<int>(log));
  }
  return logs;
}

}  // namespace vorpalog
