#include "routing/line_router.h"

#include <algorithm>
#include <string>

#include "routing/brackets.h"
#include "routing/fold.h"
#include "routing/parse.h"

namespace vorpalog {
namespace {

struct KindTraits {
  std::string_view phrase;        // announces a task of this kind in the main log
  std::size_t parameters_offset;  // from the phrase to its " #task, id=id"
  std::string_view header_word;
};

// The server's parameters start one byte further than the client's: the byte right after
// "started server" is skipped, whatever it is, as the mailer's own logs have always been read.
constexpr std::array<KindTraits, 2> kTraits{{
    {"started client", 14, "Outgoing call"},
    {"started server", 15, "Incoming call"},
}};

// The call header holds this many bytes of the line it precedes.
constexpr std::size_t kHeaderBytes = 18;

std::size_t index(TaskKind kind) {
  return static_cast<std::size_t>(kind);
}

}  // namespace

LineRouter::LineRouter(std::int64_t client_slots, std::int64_t server_slots, RouteOutput& out)
    : out_(out), tables_{TaskTable(client_slots), TaskTable(server_slots)} {}

void LineRouter::route_line(const LineView& line, int main_log) {
  if (!line.continuation) {
    continued_log_ = route_first_piece(line, main_log);
    if (continued_log_ < 0) {
      ++counts_.dropped;
    } else if (continued_log_ == main_log) {
      ++counts_.to_main_log;
    } else {
      ++counts_.to_task_logs;
    }
  } else if (continued_log_ >= 0) {
    out_.append(continued_log_, line.text, line.line_break);
  }
}

// Returns the log the line went to, -1 when it was dropped.
int LineRouter::route_first_piece(const LineView& line, int main_log) {
  const std::string_view head = line.text.substr(0, kReadLimit);
  const Brackets brackets = find_brackets(head);
  if (brackets.open < 0 || brackets.close < 0) return -1;
  // Without a number between them the line keeps the id of the line before.
  parse_int(copy_span(head, brackets.open + 1, brackets.close - brackets.open - 1), line_id_);

  if (const IdIndex::Slots* slots = index_.find(line_id_)) {
    // A client slot that holds the id takes the line before any server slot.
    const TaskKind kind = (*slots)[index(TaskKind::Client)] ? TaskKind::Client : TaskKind::Server;
    return deliver(kind, *(*slots)[index(kind)], line, main_log);
  }
  out_.append(main_log, line.text, line.line_break);
  read_registration(head);
  return main_log;
}

int LineRouter::deliver(TaskKind kind, TaskSlot& slot, const LineView& line, int main_log) {
  TaskSlot*& current = current_[index(kind)];
  if (current != &slot) {
    current = &slot;
    if (slot.log < 0) {
      slot.log = out_.open_task_log(kind, slot.number);
      if (slot.log < 0) {
        out_.say("\nCannot write to " + task_log_name(kind, slot.number) + "!");
      } else {
        ++counts_.task_files;
      }
    }
  }
  // A task whose file cannot be opened keeps its lines in the main log rather than losing them.
  if (slot.log < 0) {
    out_.append(main_log, line.text, line.line_break);
    return main_log;
  }
  if (slot.fresh) {
    // An empty line, then the line's first bytes (its line break too when it is that short)
    // and the header word, built whole so that it reaches the file as one unit.
    const std::string_view word = kTraits[index(kind)].header_word;
    const std::string_view start = line.text.substr(0, kHeaderBytes);
    const bool short_line = line.line_break && line.text.size() < kHeaderBytes;
    std::array<char, 2 * kFileLineBreak.size() + kHeaderBytes + 16> header;
    char* end = std::copy(kFileLineBreak.begin(), kFileLineBreak.end(), header.data());
    end = std::copy(start.begin(), start.end(), end);
    if (short_line) end = std::copy(kFileLineBreak.begin(), kFileLineBreak.end(), end);
    end = std::copy(word.begin(), word.end(), end);
    out_.append(slot.log, std::string_view(header.data(), end - header.data()), true);
    slot.fresh = false;
  }
  out_.append(slot.log, line.text, line.line_break);
  return slot.log;
}

void LineRouter::read_registration(std::string_view head) {
  for (const TaskKind kind : {TaskKind::Client, TaskKind::Server}) {
    const KindTraits& traits = kTraits[index(kind)];
    const std::int32_t at = find_folded(head, traits.phrase);
    if (at < 0) continue;

    const std::size_t from = static_cast<std::size_t>(at) + traits.parameters_offset;
    const Registration reg = parse_registration(from < head.size() ? head.substr(from) : "");
    TaskTable& table = tables_[index(kind)];
    if (!reg.task) return;
    if (*reg.task < 0 || *reg.task >= table.slot_count()) {
      out_.say("\nTask " + std::to_string(*reg.task) + " not supported, only tasks < " +
               std::to_string(table.slot_count()) + "!");
      return;
    }
    if (!reg.id) return;
    if (const auto previous = table.fill(*reg.task, *reg.id)) {
      index_.set(*previous, kind, table.lowest_holding(*previous));
    }
    index_.set(*reg.id, kind, table.lowest_holding(*reg.id));
    return;
  }
}

}  // namespace vorpalog
