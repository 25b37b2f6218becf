#include "io/written_before.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "io/file_offset.h"
#include "routing/line.h"

namespace vorpalog {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

// The hash of the first `bytes` bytes from entry `i`, byte `at` on.
std::uint64_t hash_from(const iovec* iov, int count, int i, std::size_t at, std::uint64_t bytes) {
  std::uint64_t hash = kHashSeed;
  for (; i < count && bytes > 0; ++i, at = 0) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, iov[i].iov_len - at));
    hash = hash_bytes({static_cast<const char*>(iov[i].iov_base) + at, take}, hash);
    bytes -= take;
  }
  return hash;
}

}  // namespace

std::uint64_t WrittenBefore::found(int fd, const iovec* iov, int count, const LineKey& last,
                                   const std::function<std::uint64_t(std::uint64_t)>& last_start) {
  std::uint64_t found = 0;
  LineKey key;
  int line_entry = 0;  // where the line being looked for begins
  std::size_t line_at = 0;
  for (int i = 0; i < count && !done_; ++i) {
    const std::string_view bytes(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    for (std::size_t at = 0; at < bytes.size() && !done_;) {
      if (key.bytes == 0) {
        line_entry = i;
        line_at = at;
      }
      const std::size_t end = std::min(bytes.find(kLineFeed, at), bytes.size() - 1) + 1;
      key.bytes += end - at;
      key.hash = hash_bytes(bytes.substr(at, end - at), key.hash);
      at = end;
      if (bytes[end - 1] != kLineFeed) continue;  // the line goes on in the next entry
      if (!find(fd, key)) {
        if (piece_ && piece_key_.bytes < key.bytes) {
          check_piece(hash_from(iov, count, line_entry, line_at, piece_key_.bytes));
        }
        return found;
      }
      found += key.bytes;
      key = {};
    }
  }
  if (done_ || last.bytes == 0) return found;
  if (find(fd, last)) return found + last.bytes;
  if (piece_ && piece_key_.bytes < last.bytes) check_piece(last_start(piece_key_.bytes));
  return found;
}

// Whether the part ended with the first bytes of the line not found, whose first bytes, as many
// as the part's last ones, hash to `start_hash`.
void WrittenBefore::check_piece(std::uint64_t start_hash) {
  if (start_hash == piece_key_.hash) own_piece_ = piece_;
}

// Passes over the lines of other writers up to `key`; false, and done, when it is not there.
bool WrittenBefore::find(int fd, const LineKey& key) {
  for (LineKey line; next_line(fd, line); line = {}) {
    if (line == key) return true;
  }
  done_ = true;
  return false;
}

// The line that starts where the last one ended; false at the part's end, which a line that does
// not end within it does not cross.
bool WrittenBefore::next_line(int fd, LineKey& key) {
  for (std::uint64_t at = at_; at < to_;) {
    if (at < block_from_ || at >= block_from_ + block_bytes_) {
      if (!block_) block_ = std::make_unique_for_overwrite<char[]>(kBlockBytes);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, to_ - at));
      const ssize_t got = pread_at(fd, block_.get(), want, at);
      if (got <= 0) {
        if (got < 0) error_ = errno;
        at_ = to_;
        return false;
      }
      block_from_ = at;
      block_bytes_ = static_cast<std::size_t>(got);
    }
    const std::string_view block(block_.get() + (at - block_from_),
                                 block_bytes_ - static_cast<std::size_t>(at - block_from_));
    const std::size_t lf = block.find(kLineFeed);
    const std::size_t take = lf == std::string_view::npos ? block.size() : lf + 1;
    key.bytes += take;
    key.hash = hash_bytes(block.substr(0, take), key.hash);
    at += take;
    if (lf != std::string_view::npos) {
      at_ = at;
      return true;
    }
  }
  if (key.bytes > 0) {
    piece_ = Piece{at_, to_};
    piece_key_ = key;
  }
  at_ = to_;
  return false;
}

}  // namespace vorpalog
