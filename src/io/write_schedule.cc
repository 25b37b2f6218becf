/*
 * Chooses how room is made, many files outweighing writing behind, and reorders logs.
 */
#include "io/write_schedule.h"

#include <algorithm>

namespace vorpalog {

RoomBy choose_room(bool many_files_in_shape, bool may_write_behind) {
  if (many_files_in_shape) return RoomBy::fullest;
  return may_write_behind ? RoomBy::behind : RoomBy::all;
}

void main_last(std::vector<int>& logs, int main) {
  // The others keep their order: {3, 0, 5} with `main` 0 becomes {3, 5, 0}.
  if (const auto at = std::find(logs.begin(), logs.end(), main); at != logs.end())
    std::rotate(at, at + 1, logs.end());
}

}  // namespace vorpalog
