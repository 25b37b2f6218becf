/*
 * Puts the entries of parked whole lines into a gather list just ahead of its unfinished last
 * line, rearranging iovecs and copying no line bytes.
 */
#include "io/parked_lines.h"

#include <algorithm>
#include <cassert>

namespace vorpalog {

int ParkedLines::insert_before(iovec* iov, int first, int count, std::uint64_t open,
                               std::size_t capacity) {
  assert(first >= 0 && first <= count && "a range of entries");
  assert(static_cast<std::size_t>(count) + 1 + lines_.chunks() <= capacity &&
         "room for a split entry and every parked chunk");
  (void)capacity;
  int at = count;
  for (; open > 0 && at > first && open >= iov[at - 1].iov_len; --at)
    open -= iov[at - 1].iov_len;
  assert((open == 0 || at > first) && "the unfinished line lies within the chain's entries");
  // With entries of 100, 50 and 20 bytes and open at 30, the loop stops at 2 with open at 10, so
  // entry 1 becomes 40 and 10 bytes.
  if (open > 0) {  // the line starts inside this entry: it becomes two
    std::copy_backward(iov + at - 1, iov + count, iov + count + 1);
    iov[at - 1].iov_len -= open;
    iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + iov[at - 1].iov_len;
    iov[at].iov_len = open;
    ++count;
  }
  const int parked = lines_.iovecs(iov + count);
  // With no unfinished line, at equals count and nothing moves.
  std::rotate(iov + at, iov + count, iov + count + parked);
  return count + parked;
}

}  // namespace vorpalog
