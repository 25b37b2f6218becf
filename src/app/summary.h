// The line that ends a run on a terminal.
#pragma once

#include <string>

#include "routing/line_router.h"

namespace vorpalog {

// "319 lines read: 180 to 7 task logs, 130 to vorpam.log, 9 dropped without brackets."
// With `writes_failed` it says so, as the counts are where lines were sent, not where they are.
std::string summary_line(const RouteCounts& counts, std::string_view main_log_name,
                         bool writes_failed = false);

}  // namespace vorpalog
