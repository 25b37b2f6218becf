// Sends every line to the log of the task that wrote it, or to the main log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "routing/line.h"
#include "routing/route_output.h"
#include "routing/router_state.h"
#include "routing/task_registry.h"

namespace vorpalog {

// What became of the lines so far. A long line's pieces count as one line.
struct RouteCounts {
  std::uint64_t to_task_logs = 0;
  std::uint64_t to_main_log = 0;
  std::uint64_t dropped = 0;  // without both a "[" and a "]"

  std::uint64_t lines() const { return to_task_logs + to_main_log + dropped; }
};

// What routing the first piece of a line changes in the router, as it was before that line.
struct BeforeLine {
  std::int32_t line_id = 0;
  std::array<std::optional<std::int32_t>, 2> current{};
  std::optional<TaskState> registered;  // the slot the line registered, as it was
  bool was_registered = false;
};

class LineRouter {
 public:
  // `main_log` is the handle in `out` of the log that takes every line no task claims.
  LineRouter(TaskRegistry& tasks, RouteOutput& out, RouteEvents& events, int main_log);

  // Routes one line, or one piece of a long line, in input order.
  void route_line(const LineView& line);

  const RouteCounts& counts() const { return counts_; }

  // What it has learned, between two lines: while a line's first pieces are routed and its end
  // has not come, what it knew before that line, which a later run reads again whole. The call
  // header that line brought is not taken back: it went to its file ahead of the line.
  RouterState state() const;
  // Takes back what the first pieces of the line whose end has not come taught, to read that
  // line again whole (its pieces were taken back from the files).
  void take_back_line();
  // Goes on from `state`, before the first line, with a registry that has the slot counts `state`
  // was learned with and holds nothing yet.
  void restore(const RouterState& state);

 private:
  int route_first_piece(const LineView& line);
  int deliver(TaskSlot& slot, const LineView& line);
  void learn_from(std::string_view head);

  TaskRegistry& tasks_;
  RouteOutput& out_;
  RouteEvents& events_;
  const int main_log_;
  // Per kind, the slot of its latest line, whether or not that slot's file could be opened: a
  // line for another slot switches files.
  std::array<TaskSlot*, 2> current_{};
  std::int32_t line_id_ = 0;
  int continued_log_ = -1;  // where the pieces of the current long line go; -1: nowhere
  std::optional<BeforeLine> before_line_;  // while a line's end has not come
  RouteCounts counts_;
};

}  // namespace vorpalog
