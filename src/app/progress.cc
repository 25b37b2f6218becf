/*
 * Turns counts of bytes read into a short status text with a share or an amount, and a speed.
 * ProgressLine feeds each count with the current time to Progress, which adds it up and returns a
 * text only when one is due; that text goes to the console. Progress takes its times from the
 * caller and reads no clock itself.
 */
#include "app/progress.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vorpalog {
namespace {

constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRefresh = std::chrono::milliseconds(100);

// "512 B", "1.5 KiB", "95.1 MiB", ...
std::string amount(double bytes) {
  static constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  std::array<char, 32> text{};
  if (bytes < 1024) {
    std::snprintf(text.data(), text.size(), "%.0f B", bytes);
    return text.data();
  }
  std::size_t unit = 0;
  // Stops at the last unit, so larger amounts stay in PiB. 1536 bytes become 1.5 KiB after one
  // division.
  for (bytes /= 1024; bytes >= 1024 && unit + 1 < kUnits.size(); bytes /= 1024)
    ++unit;
  std::snprintf(text.data(), text.size(), "%.1f %s", bytes, kUnits[unit]);
  return text.data();
}

}  // namespace

std::string progress_text(std::uint64_t bytes_read, std::optional<std::uint64_t> total,
                          std::chrono::steady_clock::duration elapsed) {
  std::string text = " ";
  if (total) {
    // An empty input counts as fully read; dividing 0 by 0 would give no number to convert.
    const double share = *total == 0 ? 1 : static_cast<double>(bytes_read) / *total;
    // Capped for reads beyond the known size, and cut, not rounded: 99.9 shows as 99%.
    const auto percent = static_cast<std::uint64_t>(std::min(100.0, 100 * share));
    text += std::to_string(percent) + "%";
  } else {
    text += amount(static_cast<double>(bytes_read));
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds > 0) text += " at " + amount(static_cast<double>(bytes_read) / seconds) + "/s";
  return text;
}

Progress::Progress(std::optional<std::uint64_t> total, Clock::time_point start)
    : total_(total), start_(start) {}

std::optional<std::string> Progress::advance(std::uint64_t bytes, Clock::time_point now) {
  bytes_read_ += bytes;
  // The bytes are already added, so a call that shows nothing still counts towards the next text.
  if (now - start_ < kQuietStart || (shown_ && now - *shown_ < kRefresh)) return std::nullopt;
  shown_ = now;
  return progress_text(bytes_read_, total_, now - start_);
}

// A limit still at its default means that the size is unknown.
ProgressLine::ProgressLine(Console& console, const InputSource& source)
    : console_(console),
      progress_(source.limit == InputSource{}.limit ? std::nullopt
                                                    : std::optional<std::uint64_t>(source.limit),
                Progress::Clock::now()) {}

void ProgressLine::advance(std::size_t bytes) {
  if (const auto text = progress_.advance(bytes, Progress::Clock::now())) {
    console_.show_status(*text);
  }
}

}  // namespace vorpalog
