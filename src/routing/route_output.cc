/*
 * Builds a log's file name from the task's kind and slot number.
 */
#include "routing/route_output.h"

namespace vorpalog {

std::string task_log_name(TaskKind kind, std::int32_t slot) {
  return (kind == TaskKind::Client ? "vorpac" : "vorpas") + std::to_string(slot) + ".log";
}

}  // namespace vorpalog
