#include "io/input/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <optional>

#include "io/sys/file_offset.h"

namespace vorpalog {

LineReader::LineReader(InputSource source, std::span<char> buffer)
    : source_(source),
      buffer_(buffer),
      sized_(source.limit != InputSource{}.limit),
      whole_end_(source.start) {}

bool LineReader::next(LineView& line) {
  for (;;) {
    char* const begin = buffer_.data() + begin_;
    const std::size_t size = end_ - begin_;
    if (const void* lf = std::memchr(begin + scanned_, kLineFeed, size - scanned_)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
      const bool crlf = length > 0 && begin[length - 1] == '\r';
      line = {{begin, length - (crlf ? 1 : 0)}, true, in_long_line_};
      in_long_line_ = false;
      begin_ += length + 1;
      scanned_ = 0;
      whole_end_ = offset_of(begin_);
      in_previous_ = false;
      // Read on past the limit only to end the line the limit cut: what follows it is left.
      if (overrunning_) {
        read_ -= end_ - begin_;
        end_ = begin_;
        ended_ = true;
      }
      return true;
    }
    scanned_ = size;
    if (ended_) {
      // A last line that waits for its end stays where it is, for go_on() or go_on_in().
      if (source_.unended_waits && !cut_short()) return false;
      std::size_t length = size;
      if (length > 0 && source_.drop_final_sub && begin[length - 1] == kEndOfFileMark) --length;
      if (cut_short()) length = 0;  // its end may have been on the way
      begin_ = end_;
      scanned_ = 0;
      if (length == 0) return false;
      line = {{begin, length}, false, in_long_line_};
      in_long_line_ = false;
      whole_end_ = offset_of(begin_);
      in_previous_ = false;
      return true;
    }
    if (begin_ > 0) {
      std::memmove(buffer_.data(), begin, size);
      begin_ = 0;
      end_ = size;
    }
    if (end_ == buffer_.size()) {
      line = {{buffer_.data(), buffer_.size() - 1}, false, in_long_line_};
      in_long_line_ = true;
      begin_ = buffer_.size() - 1;
      scanned_ = 0;
      return true;
    }
    fill();
  }
}

bool LineReader::take_back_removed_mark(std::uint64_t size) {
  if (sized_ || !ended_ || cut_short() || error_ != 0 || end_ == begin_ ||
      buffer_[end_ - 1] != kEndOfFileMark || read_ == 0) {
    return false;
  }
  const std::uint64_t at = read_end() - 1;
  if (size > at) {
    char byte = 0;
    if (pread_at(source_.fd, &byte, 1, at) != 1 || byte == kEndOfFileMark) return false;
  }
  if (source_.through != nullptr) {
    if (!source_.through->unread_last_byte()) return false;
  } else {
    const std::optional<off_t> back = file_offset(at);
    if (!back || ::lseek(source_.fd, *back, SEEK_SET) < 0) return false;
  }
  --end_;
  --read_;
  scanned_ = std::min(scanned_, end_ - begin_);
  return true;
}

void LineReader::go_on() {
  if (cut_short() || error_ != 0) return;
  ended_ = false;
}

void LineReader::go_on_in(InputSource next) {
  assert(ended_ && !cut_short() && error_ == 0 && "only an input read to its end goes on");
  // A file read without a limit (a followed log) has read its final 0x1A itself. One read to its
  // limit stopped before that byte, which leaves room for it: the buffer is full only while a
  // piece of a long line is being handed on.
  if (sized_ && source_.sub_after_limit && source_.limit == 0) {
    assert(end_ < buffer_.size() && "an input that ended has room for a byte");
    buffer_[end_++] = kEndOfFileMark;
  }
  next.stop = source_.stop;
  source_ = next;
  sized_ = next.limit != InputSource{}.limit;
  // The bytes that wait hold no line feed, so every line end found from here on is in this input,
  // at offsets counted from its own bytes read.
  read_ = 0;
  in_previous_ = true;
  ended_ = overrunning_ = false;
}

void LineReader::fill() {
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, source_.limit));
  if (want == 0 && !source_.unended_waits && (end_ > begin_ || in_long_line_) &&
      !source_.stop.asked() && (listener_ == nullptr || listener_->may_finish_line())) {
    // The file grew while it was read: the line the limit cut ends with bytes that are there. A
    // 0x1A that ends the file then is its last byte.
    overrunning_ = true;
    source_.limit = std::numeric_limits<std::uint64_t>::max();
    source_.drop_final_sub = true;
    want = buffer_.size() - end_;
  }
  if (want == 0) {
    end_reading(0);
    return;
  }
  ssize_t got;
  do {
    if (source_.stop.asked() || (source_.may_block && !await_input())) {
      ended_ = stopped_ = true;
      return;
    }
    got = source_.through != nullptr ? source_.through->read(buffer_.data() + end_, want)
                                     : ::read(source_.fd, buffer_.data() + end_, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // A failed read ends the input like its end does: a read that keeps failing must not keep
    // the run going.
    end_reading(got < 0 ? errno : 0);
    return;
  }
  end_ += static_cast<std::size_t>(got);
  read_ += static_cast<std::uint64_t>(got);
  source_.limit -= static_cast<std::uint64_t>(got);
  if (listener_ != nullptr) listener_->read(static_cast<std::size_t>(got));
  if (after_block_read) after_block_read();
}

void LineReader::end_reading(int error) {
  ended_ = true;
  error_ = error;
  // A stop and the end of a pipe often come together, as when Ctrl-C ends a whole pipeline, and
  // the wait may see the hang-up before the signal's handler has run: a stop that has come by now
  // counts as first, so that a run ended by a stop never writes a line whose end never came.
  if (source_.stop.asked()) {
    stopped_ = true;
  } else if (error == 0 && sized_ && !overrunning_ && source_.limit > 0) {
    shrank_ = true;  // truncated under the run: what was its last line is cut
  }
}
// Whether a read will find bytes; false when a stop was asked while waiting. A writer that
// pauses for a moment is given until kQuietInterval after the last quiet spell before the
// listener hears of this one.
bool LineReader::await_input() {
  using Clock = std::chrono::steady_clock;
  Wait wait = wait_for(source_.fd, POLLIN, 0, source_.stop);
  if (wait != Wait::timed_out) return wait == Wait::ready;
  const Clock::time_point due = last_quiet_ + kQuietInterval;
  if (const Clock::time_point now = Clock::now(); now < due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    wait = wait_for(source_.fd, POLLIN, static_cast<int>(left.count()), source_.stop);
    if (wait != Wait::timed_out) return wait == Wait::ready;
  }
  if (listener_ != nullptr) listener_->quiet();
  last_quiet_ = Clock::now();
  return wait_for(source_.fd, POLLIN, -1, source_.stop) == Wait::ready;
}

}  // namespace vorpalog
