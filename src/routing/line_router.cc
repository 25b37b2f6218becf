/*
 * Takes lines in input order, reads the id between a line's brackets and appends the line to the
 * log of the task holding that id, to the main log when no task does, or nowhere when a bracket is
 * absent. Unclaimed lines are also searched for a registration, which decides where later lines
 * go. While a line's end has not come, a snapshot from before it is kept: state() reports from it,
 * and take_back_line() goes back to it.
 */
#include "routing/line_router.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "routing/brackets.h"
#include "routing/fold.h"
#include "routing/log_files.h"
#include "routing/parse.h"
#include "routing/registration.h"

namespace vorpalog {

LineRouter::LineRouter(TaskRegistry& tasks, RouteOutput& out, RouteEvents& events, int main_log)
    : tasks_(tasks), out_(out), events_(events), main_log_(main_log) {}

void LineRouter::route_line(const LineView& line) {
  // Later pieces follow the first one's log and are neither parsed nor counted; after a dropped
  // first piece they are dropped too. The piece with the line break completes the line, so what it
  // taught becomes final.
  if (line.continuation) {
    if (continued_log_ >= 0) out_.append(continued_log_, line.text, line.line_break);
    if (line.line_break) before_line_.reset();
    return;
  }
  before_line_.reset();
  // Must come ahead of route_first_piece, which may overwrite the id, switch slots or register a
  // task. The current slots are noted by number and looked up again when the line is taken back.
  if (!line.line_break) [[unlikely]] {
    before_line_.emplace();
    before_line_->line_id = line_id_;
    for (std::size_t kind = 0; kind < current_.size(); ++kind) {
      if (current_[kind] != nullptr) before_line_->current[kind] = current_[kind]->number;
    }
  }
  continued_log_ = route_first_piece(line);
  if (continued_log_ < 0) {
    ++counts_.dropped;
  } else if (continued_log_ == main_log_) {
    ++counts_.to_main_log;
  } else {
    ++counts_.to_task_logs;
  }
}

// Returns the log the line went to, -1 when it was dropped.
int LineRouter::route_first_piece(const LineView& line) {
  const std::string_view head(line.text.data(), std::min(line.text.size(), kReadLimit));
  const Brackets brackets = find_brackets(head);
  // Brackets in the wrong order pass this test: "]7[" gives open 2 and close 0, so a length of -3,
  // which copy_span turns into an empty text.
  if (brackets.open < 0 || brackets.close < 0) return -1;
  // Without a number between them the line keeps the id of the line before.
  parse_int(copy_span(head, brackets.open + 1, brackets.close - brackets.open - 1), line_id_);

  // The look-up comes before the learning: a registration line that no task claims goes to the
  // main log itself, and one whose id a task already holds is delivered without being learned
  // from.
  if (TaskSlot* slot = tasks_.find(line_id_)) return deliver(*slot, line);
  out_.append(main_log_, line.text, line.line_break);
  learn_from(head);
  return main_log_;
}

int LineRouter::deliver(TaskSlot& slot, const LineView& line) {
  TaskSlot*& current = current_[kind_index(slot.kind)];
  // A file that failed to open is tried again at the next switch to its slot; one that this run
  // has not tried yet (the slot was current when an earlier run stopped) is tried now.
  if (current != &slot || slot.log == TaskSlot::kNotOpened) {
    current = &slot;
    if (slot.log < 0) {
      slot.log = out_.open_task_log(slot.kind, slot.number);
      if (slot.log < 0) events_.task_log_unopenable(slot.kind, slot.number);
    }
  }
  // A task whose file cannot be opened keeps its lines in the main log rather than losing them;
  // its call header waits for its own file.
  if (slot.log < 0) {
    out_.append(main_log_, line.text, line.line_break);
    return main_log_;
  }
  if (slot.fresh) {
    out_.append_header(slot.log, CallHeader(slot.kind, line).bytes());
    slot.fresh = false;
  }
  out_.append(slot.log, line.text, line.line_break);
  return slot.log;
}

RouterState LineRouter::state() const {
  RouterState state;
  state.line_id = line_id_;
  for (const TaskKind kind : {TaskKind::Client, TaskKind::Server}) {
    if (const TaskSlot* current = current_[kind_index(kind)]) {
      state.current[kind_index(kind)] = current->number;
    }
    // Sorting from here on orders this kind's tasks by number and leaves the clients ahead of the
    // servers.
    const std::size_t first = state.tasks.size();
    for (const auto& [number, slot] : tasks_.slots(kind))
      state.tasks.push_back({kind, number, slot.id, slot.fresh});
    std::sort(state.tasks.begin() + static_cast<std::ptrdiff_t>(first), state.tasks.end(),
              [](const TaskState& a, const TaskState& b) { return a.number < b.number; });
  }
  // Undoes the unfinished line as take_back_line does, but in the copy alone, so routing can go on
  // with its next piece.
  if (before_line_) {
    state.line_id = before_line_->line_id;
    state.current = before_line_->current;
    if (const std::optional<TaskState>& task = before_line_->registered) {
      const auto at = std::find_if(state.tasks.begin(), state.tasks.end(), [&](const TaskState& t) {
        return t.kind == task->kind && t.number == task->number;
      });
      assert(at != state.tasks.end() && "the line's registration is in the registry");
      if (before_line_->was_registered) {
        *at = *task;
      } else {
        state.tasks.erase(at);
      }
    }
  }
  return state;
}

void LineRouter::restore(const RouterState& state) {
  line_id_ = state.line_id;
  for (const TaskState& task : state.tasks) {
    assert(tasks_.accepts(task.kind, task.number) && "the state's tasks fit the registry");
    // The slots are registered before the current ones are looked up below, and the saved fresh
    // flag is put in after registering, so that it is the one that stands.
    tasks_.register_task(task.kind, task.number, task.id);
    tasks_.slot(task.kind, task.number)->fresh = task.fresh;
  }
  for (const TaskKind kind : {TaskKind::Client, TaskKind::Server}) {
    const std::optional<std::int32_t> current = state.current[kind_index(kind)];
    current_[kind_index(kind)] = current ? tasks_.slot(kind, *current) : nullptr;
  }
}

// A registration registers only what its own line gives.
void LineRouter::learn_from(std::string_view head) {
  const std::optional<Announcement> announced = find_announcement(head);
  if (!announced || !announced->fields.task) return;
  const TaskKind kind = announced->kind;
  const std::int32_t number = *announced->fields.task;
  // Checked ahead of the id, so an unsupported number is reported even when the line gives no id.
  if (!tasks_.accepts(kind, number)) {
    events_.task_not_supported(number, tasks_.slot_count(kind));
    return;
  }
  if (!announced->fields.id) return;
  if (before_line_) {
    const TaskSlot* slot = tasks_.slot(kind, number);
    before_line_->was_registered = slot != nullptr;
    // For a slot that was not registered, only kind and number matter: they tell which one to
    // remove again.
    before_line_->registered =
        slot != nullptr ? TaskState{kind, number, slot->id, slot->fresh} : TaskState{kind, number};
  }
  tasks_.register_task(kind, number, *announced->fields.id);
}

void LineRouter::take_back_line() {
  if (!before_line_) return;
  // Emptied as it is read, so a second call does nothing.
  const BeforeLine before = *std::exchange(before_line_, std::nullopt);
  line_id_ = before.line_id;
  for (const TaskKind kind : {TaskKind::Client, TaskKind::Server}) {
    const std::optional<std::int32_t> current = before.current[kind_index(kind)];
    current_[kind_index(kind)] = current ? tasks_.slot(kind, *current) : nullptr;
  }
  if (const std::optional<TaskState>& task = before.registered) {
    if (before.was_registered) {
      tasks_.register_task(task->kind, task->number, task->id);
      tasks_.slot(task->kind, task->number)->fresh = task->fresh;
    } else {
      tasks_.unregister(task->kind, task->number);
    }
  }
}

}  // namespace vorpalog
