#include "io/write_schedule.h"

#include <algorithm>

namespace vorpalog {

RoomBy choose_room(bool many_files_in_shape, bool may_write_behind) {
  if (many_files_in_shape) return RoomBy::fullest;
  return may_write_behind ? RoomBy::behind : RoomBy::all;
}

void main_last(std::vector<int>& logs, int main) {
  if (const auto at = std::find(logs.begin(), logs.end(), main); at != logs.end())
    std::rotate(at, at + 1, logs.end());
}

std::vector<int> fullest_first(std::vector<int> waiting,
                               const std::function<std::size_t(int)>& chunks, std::size_t free,
                               std::size_t wanted, int main) {
  std::sort(waiting.begin(), waiting.end(), [&](int a, int b) { return chunks(a) > chunks(b); });
  std::size_t chosen = 0;
  for (; chosen < waiting.size() && free < wanted; ++chosen)
    free += chunks(waiting[chosen]);
  waiting.resize(chosen);
  main_last(waiting, main);
  return waiting;
}

BehindSplit split_for_behind(const std::vector<int>& waiting,
                             const std::function<bool(int)>& goes_behind, int main) {
  BehindSplit split;
  for (const int log : waiting)
    (goes_behind(log) ? split.behind : split.here).push_back(log);
  main_last(split.behind, main);
  main_last(split.here, main);
  return split;
}

}  // namespace vorpalog
