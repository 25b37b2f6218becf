// How far the run is, shown on the "Working..." line of a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "io/console/console.h"
#include "io/input/line_reader.h"

namespace vorpalog {

// " 42% at 95.1 MiB/s" when the input's size is known, else " 1.2 GiB at 95.1 MiB/s".
std::string progress_text(std::uint64_t bytes_read, std::optional<std::uint64_t> total,
                          std::chrono::steady_clock::duration elapsed);

// Decides when the progress is worth showing: not in a run that ends within half a second,
// and at most ten times a second, so that it neither flickers nor costs time.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `total`: the bytes the input holds, when known before reading.
  Progress(std::optional<std::uint64_t> total, Clock::time_point start);

  // Counts `bytes` more read at `now`; the text to show when one is due.
  std::optional<std::string> advance(std::uint64_t bytes, Clock::time_point now);

 private:
  std::optional<std::uint64_t> total_;
  Clock::time_point start_;
  std::optional<Clock::time_point> shown_;
  std::uint64_t bytes_read_ = 0;
};

// Shows the progress of a reader on a console's status line, from now on.
class ProgressLine {
 public:
  // Percent of the input when `source` knows its size, else the bytes read.
  ProgressLine(Console& console, const InputSource& source);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `bytes` more were read.
  void advance(std::size_t bytes);

 private:
  Console& console_;
  Progress progress_;
};

}  // namespace vorpalog
