#include "app/summary.h"

namespace vorpalog {
namespace {

std::string count(std::uint64_t n, std::string_view thing) {
  return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

}  // namespace

std::string summary_line(const RouteCounts& counts, std::string_view main_log_name) {
  return count(counts.lines(), "line") + " read: " + std::to_string(counts.to_task_logs) + " to " +
         count(counts.task_files, "task log") + ", " + std::to_string(counts.to_main_log) + " to " +
         std::string(main_log_name) + ", " + std::to_string(counts.dropped) +
         " dropped without brackets.";
}

}  // namespace vorpalog
