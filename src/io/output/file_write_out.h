// The calls of one write-out of one file, on either thread: no decision about the file.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "io/output/output_file.h"
#include "io/output/unfinished_line.h"
#include "io/sys/result.h"
#include "io/sys/wait.h"
#include "io/sys/write_all.h"

namespace vorpalog {

struct WriteOutJob;

// Told of a write-out under the file's lock, before its bytes go: at which offset they begin
// and whether a line break goes first (iov[0]). Returns the number of the record it made, 0 for
// none. Called on either thread.
class WriteJournal {
 public:
  virtual std::uint64_t before_write(const WriteOutJob& job, std::uint64_t offset,
                                     bool break_first) = 0;
  // The first error in making a record, sticky: a write-out whose record could not be made is
  // not made, since a kill after it would leave bytes that no record names.
  virtual Errno record_error() const = 0;

 protected:
  ~WriteJournal() = default;
};

struct WriteOutJob {
  int fd = -1;
  bool regular = false;
  std::uint64_t end = OutputFile::kUnknownEnd;  // where this run left the file
  iovec* iov = nullptr;  // iov[0] is room for a line break; the bytes are iov[1, count)
  int count = 1;
  UnfinishedLine* line = nullptr;   // a line that goes after them, when set
  bool ends_line = true;            // the bytes end with a line break
  bool break_first = false;         // not a regular file, known to end inside a line
  WriteJournal* journal = nullptr;  // told before the bytes go, when set
  // For the journal: the file, and which bytes of the run's output these are.
  FileIdentity identity;
  const std::string* name = nullptr;
  const std::string* ranges = nullptr;
  // The record made before the lock, with `prerecorded_at` as the offset (`end`, or the start
  // of a file found empty), in one write with the records of other write-outs; it holds when the
  // file ends there under the lock and no line break goes first. Otherwise, and for `cancels`, a
  // record made earlier that does not hold, the journal is told.
  std::uint64_t prerecorded = 0;
  std::uint64_t prerecorded_at = OutputFile::kUnknownEnd;
  std::uint64_t cancels = 0;
};

struct [[nodiscard]] WriteOutcome {
  Errno error = 0;
  bool lock_held = false;  // another held the lock, and the write-out was not to wait: nothing done
  bool unnoted = false;    // where the bytes would begin could not be noted: nothing written
  std::uint64_t taken = 0;  // of a failed write-out's bytes, those the file took
  bool left_part = false;   // a failed write-out left part of its bytes in the file
  std::uint64_t end = OutputFile::kUnknownEnd;  // where it left the file, ending a line
  std::uint64_t start = 0;                      // where its bytes began (a regular file)
  std::uint64_t record = 0;                     // the journal's record of it, 0 for none
};

// Under the file's lock: a regular file found at another size than `end` gets its final 0x1A
// dropped, and a line break first when it ends inside a line (another writer left it so); then
// the bytes, in as few writev calls as the system takes. A write that fails is undone, back to
// the size the file had before the first call, but only when nothing else was written after
// this run's bytes: never cut another writer's. Then the lock goes.
// With `grace`, waits for the lock, and for a FIFO or a device to take more, until a stop's
// grace is over (EINTR). Without, waits for nothing: the second thread's way.
WriteOutcome write_out_file(const WriteOutJob& job, StopGrace* grace, FileCalls& calls);

}  // namespace vorpalog
