// How the io layer says what went wrong.
#pragma once

#include <string>

namespace vorpalog {

// The errno of the call that failed; 0 when none did. The io layer only returns these; the run
// alone turns them into messages and an exit status. It is an int to every use, but a call whose
// Errno is dropped warns: a failure nobody looks at is how a run loses bytes and ends with 0.
class [[nodiscard]] Errno {
 public:
  constexpr Errno(int value = 0) : value_(value) {}  // NOLINT: an errno is an int
  constexpr operator int() const { return value_; }  // NOLINT: as every errno is

 private:
  int value_;
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Errno error = 0;

  bool ok() const { return error == 0; }
};

// A problem with an output file, found when it was written out.
struct FileFailure {
  enum class Kind {
    write,       // a write, reopen or close failed
    piece_left,  // a failed write left a piece of a line in the file, which could not be undone
    line_lost,   // a line too long for the buffers could not be kept aside until its end: lost
    unchecked,  // what an earlier run wrote for the file could not all be found: lines may be twice
    kept,       // this run's bytes could not be taken back out of the file: lines may be twice
    unnoted,    // a write-out's record could not be made in the state: its lines not written
  };
  std::string name;
  Errno error;
  Kind kind = Kind::write;
};

}  // namespace vorpalog
