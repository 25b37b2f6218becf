// The lines that a killed run left in a file: the next run writes them again, so it leaves out
// those it finds there.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "io/result.h"
#include "routing/hash.h"

namespace vorpalog {

// A line as the comparison sees it: its bytes, line break included, by their number and hash.
struct LineKey {
  std::uint64_t bytes = 0;
  std::uint64_t hash = kHashSeed;

  bool operator==(const LineKey&) const = default;
};

// The part of a file between where a killed run began to write to it and where the file ended
// when this run opened it. The killed run started from the same state as this one, so it wrote
// the lines this run is about to write, in the same order, as far as it came; between them may be
// lines of other writers, which are passed over.
class WrittenBefore {
 public:
  WrittenBefore(std::uint64_t from, std::uint64_t to) : at_(from), to_(to) {}

  // Nothing more is to be found: the part is used up, or a line was not in it.
  bool done() const { return done_; }

  // Of the lines about to be written, `iov[0, count)` and then `last` (when its byte count is not
  // 0; `last_start(n)` hashes its first n bytes), the number of leading bytes found in order in the
  // file `fd` from where the last call left off. Once a line is not found, none after it is: from
  // there on everything is written.
  std::uint64_t found(int fd, const iovec* iov, int count, const LineKey& last,
                      const std::function<std::uint64_t(std::uint64_t)>& last_start);

  // A killed run's write can stop inside a line: the file then ends with the first bytes of the
  // first line not found. They are the killed run's own, to be cut off before that line goes
  // whole, as long as the file still ends there: [from, to).
  struct Piece {
    std::uint64_t from;
    std::uint64_t to;
  };
  const std::optional<Piece>& own_piece() const { return own_piece_; }

  // Where the next line is looked for: what lies before it was found or passed over.
  std::uint64_t position() const { return at_; }
  // Why the file could not be read (a file this run may write but not read): what was not
  // found then may be there all the same.
  Errno error() const { return error_; }

 private:
  bool next_line(int fd, LineKey& key);
  bool find(int fd, const LineKey& key);
  void check_piece(std::uint64_t start_hash);

  std::uint64_t at_;
  std::uint64_t to_;
  bool done_ = false;
  Errno error_ = 0;
  std::optional<Piece> piece_;  // a part's last bytes, after its last line feed
  LineKey piece_key_;
  std::optional<Piece> own_piece_;
  std::unique_ptr<char[]> block_;
  std::uint64_t block_from_ = 0;  // where in the file block_ begins
  std::size_t block_bytes_ = 0;
};

}  // namespace vorpalog
