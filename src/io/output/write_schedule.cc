/*
 * Reorders a list of log handles in place.
 */
#include "io/output/write_schedule.h"

#include <algorithm>

namespace vorpalog {

void main_last(std::vector<int>& logs, int main) {
  // With main 2, {5, 2, 7} becomes {5, 7, 2}.
  if (const auto at = std::find(logs.begin(), logs.end(), main); at != logs.end())
    std::rotate(at, at + 1, logs.end());
}

}  // namespace vorpalog
