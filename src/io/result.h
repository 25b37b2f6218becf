// How the io layer says what went wrong.
#pragma once

#include <string>

namespace vorpalog {

// The errno of the call that failed; 0 when none did. The io layer only returns these; the run
// alone turns them into messages and an exit status.
using Errno = int;

template <class T>
struct Result {
  T value{};
  Errno error = 0;

  bool ok() const { return error == 0; }
};

// A write, reopen or close of an output file that failed, found when the file was written out.
struct FileFailure {
  std::string name;
  Errno error;
};

}  // namespace vorpalog
