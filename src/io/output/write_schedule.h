// Which waiting files are written out when, and in what order: plain logic over handles and sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vorpalog {

// Moves the main log, when it is there, behind the others, which keep their order. A task log
// that fails on the way hands the main log its lines, and those can go in before a long line of
// the main log only while that line still waits in the chain.
void main_last(std::vector<int>& logs, int main);

// The files that hold the most chunks, by `chunks(log)`, until `free` and theirs make `wanted`;
// the main log last among them. The others gather more lines first, so that each write carries
// more. A template, as the sort asks `chunks` many times for each of thousands of files.
template <class Chunks>
std::vector<int> fullest_first(std::vector<int> waiting, const Chunks& chunks, std::size_t free,
                               std::size_t wanted, int main) {
  std::sort(waiting.begin(), waiting.end(), [&](int a, int b) { return chunks(a) > chunks(b); });
  std::size_t chosen = 0;
  for (; chosen < waiting.size() && free < wanted; ++chosen)
    free += chunks(waiting[chosen]);
  waiting.resize(chosen);
  main_last(waiting, main);
  return waiting;
}

// The files for the second thread, by `goes_behind(log)`, and those that need more than the calls
// and are written here first; the main log last in each.
struct BehindSplit {
  std::vector<int> behind;
  std::vector<int> here;
};
template <class GoesBehind>
BehindSplit split_for_behind(const std::vector<int>& waiting, const GoesBehind& goes_behind,
                             int main) {
  BehindSplit split;
  for (const int log : waiting)
    (goes_behind(log) ? split.behind : split.here).push_back(log);
  main_last(split.behind, main);
  main_last(split.here, main);
  return split;
}

// Whether half the pool holds waiting lines that are not being written: the moment to hand them
// to the second thread, while the other half fills.
inline bool half_waiting(std::size_t capacity, std::size_t available, std::size_t in_batch) {
  return capacity - available - in_batch >= capacity / 2;
}

}  // namespace vorpalog
