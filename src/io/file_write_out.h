// The calls of one write-out of one file, on either thread: no decision about the file.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "io/output_file.h"
#include "io/result.h"
#include "io/unfinished_line.h"
#include "io/wait.h"
#include "io/write_all.h"

namespace vorpalog {

// Told where this run's bytes begin in a file, under its lock, before they are written. An error
// keeps them from being written: a run killed after them would leave no record of them.
class WriteStart {
 public:
  virtual Errno starting(std::uint64_t size) = 0;

 protected:
  ~WriteStart() = default;
};

struct WriteOutJob {
  int fd = -1;
  bool regular = false;
  std::uint64_t end = OutputFile::kUnknownEnd;  // where this run left the file
  iovec* iov = nullptr;  // iov[0] is room for a line break; the bytes are iov[1, count)
  int count = 1;
  UnfinishedLine* line = nullptr;  // a line that goes after them, when set
  bool ends_line = true;           // the bytes end with a line break
  bool break_first = false;        // not a regular file, known to end inside a line
  WriteStart* start = nullptr;     // told where the bytes begin, when set
  // Bytes [from, to) at the file's end that a killed run left of the first line, cut off first
  // when the file still ends there.
  std::uint64_t cut_from = 0;
  std::uint64_t cut_to = 0;
};

struct WriteOutcome {
  Errno error = 0;
  bool lock_held = false;  // another held the lock, and the write-out was not to wait: nothing done
  bool unnoted = false;    // where the bytes would begin could not be noted: nothing written
  std::uint64_t taken = 0;  // of a failed write-out's bytes, those the file took
  bool left_part = false;   // a failed write-out left part of its bytes in the file
  std::uint64_t end = OutputFile::kUnknownEnd;  // where it left the file, ending a line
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
