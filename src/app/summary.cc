#include "app/summary.h"

namespace vorpalog {
namespace {

std::string count(std::uint64_t n, std::string_view thing) {
  return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

}  // namespace

std::string summary_line(const RouteCounts& counts, std::string_view main_log_name,
                         bool writes_failed) {
  // The counts say where each line was sent; after a failed write some of them ended up
  // elsewhere, as the messages above tell.
  return count(counts.lines(), "line") + " read: " + std::to_string(counts.to_task_logs) + " to " +
         count(counts.task_files, "task log") + ", " + std::to_string(counts.to_main_log) + " to " +
         std::string(main_log_name) + ", " + std::to_string(counts.dropped) +
         " dropped without brackets" + (writes_failed ? "; some writes failed, see above." : ".");
}

}  // namespace vorpalog
