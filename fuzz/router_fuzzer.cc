// The whole router over arbitrary bytes as a log, with arbitrary slot counts and task logs that
// fail to open, writing to memory, against a small reference model: a list of registrations
// searched for the lowest holder of each line's id, clients first. Every line lands where the
// model says, whole, with a call header exactly where the model expects one, and the router
// tells of exactly the failed opens and refused task numbers that the model does.
//
// Input: byte 0 chooses which task logs fail to open, bytes 1-4 and 5-8 are the highest client
// and server task numbers (little-endian), byte 9 lengthens the piece a long line is cut into;
// the rest is the log.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "routing/fold.h"
#include "routing/line.h"
#include "routing/line_router.h"
#include "routing/log_files.h"
#include "routing/parse.h"
#include "routing/route_output.h"
#include "routing/task_registry.h"

namespace vorpalog::fuzz {
namespace {

constexpr std::size_t kParameterBytes = 10;
constexpr std::string_view kMainLog = "vorpam.log";

struct Append {
  std::string file;
  std::string bytes;
  bool line_break;
};

// Whether the task log of `number` fails to open, for the router's output and the model alike.
bool fails_to_open(std::uint8_t failing, TaskKind kind, std::int32_t number) {
  return (failing >> ((number + static_cast<int>(kind)) & 7)) & 1;
}

class MemoryLogs final : public RouteOutput, public RouteEvents {
 public:
  MemoryLogs(std::uint8_t failing, std::int64_t client_slots, std::int64_t server_slots)
      : failing_(failing), slots_{client_slots, server_slots} {
    names_.emplace_back(kMainLog);
  }

  int open_task_log(TaskKind kind, std::int32_t number) override {
    require(number >= 0 && number < slots_[kind_index(kind)], "a task log outside its table");
    if (fails_to_open(failing_, kind, number)) return -1;
    names_.push_back(task_log_name(kind, number));
    for (std::size_t i = 0; i + 1 < names_.size(); ++i)
      require(names_[i] != names_.back(), "a task log was opened twice");
    return static_cast<int>(names_.size() - 1);
  }

  void append(int log, std::string_view bytes, bool line_break) override {
    require(log >= 0 && static_cast<std::size_t>(log) < names_.size(), "append to no log");
    appends.push_back({names_[log], std::string(bytes), line_break});
  }

  void task_log_unopenable(TaskKind kind, std::int32_t number) override {
    events += "unopenable " + task_log_name(kind, number) + "\n";
  }

  void task_not_supported(std::int32_t number, std::int64_t slot_count) override {
    events += "refused " + std::to_string(number) + " < " + std::to_string(slot_count) + "\n";
  }

  std::vector<Append> appends;  // of the line being routed
  std::string events;           // of the line being routed

 private:
  std::uint8_t failing_;
  std::int64_t slots_[2];
  std::vector<std::string> names_;
};

// The routing rules, written as plainly as they are said.
class Model {
 public:
  struct Landing {
    std::string file;  // empty: written nowhere
    bool header = false;
    std::string events;
  };

  Model(std::uint8_t failing, std::int64_t client_slots, std::int64_t server_slots)
      : failing_(failing), slot_counts_{client_slots, server_slots} {}

  Landing route(std::string_view head) {
    const std::size_t open = head.find('[');
    const std::size_t close = head.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    if (close > open) parse_int(head.substr(open + 1, close - open - 1), line_id_);
    for (const TaskKind kind : {TaskKind::Client, TaskKind::Server}) {
      for (auto& [number, slot] : slots_[kind_index(kind)]) {  // in order of task number
        if (slot.id == line_id_) return deliver(kind, number, slot);
      }
    }
    Landing landing{std::string(kMainLog), false, {}};
    learn(head, landing.events);
    return landing;
  }

 private:
  struct Slot {
    std::int32_t id;
    bool fresh = true;
    bool opened = false;
  };

  Landing deliver(TaskKind kind, std::int32_t number, Slot& slot) {
    Landing landing;
    std::optional<std::int32_t>& current = current_[kind_index(kind)];
    if (current != number) {
      current = number;
      if (!slot.opened) {
        slot.opened = !fails_to_open(failing_, kind, number);
        if (!slot.opened) landing.events = "unopenable " + task_log_name(kind, number) + "\n";
      }
    }
    if (!slot.opened) {
      landing.file = kMainLog;
      return landing;
    }
    landing.file = task_log_name(kind, number);
    landing.header = std::exchange(slot.fresh, false);
    return landing;
  }

  static std::size_t find_phrase(std::string_view text, std::string_view phrase) {
    for (std::size_t at = 0; at + phrase.size() <= text.size(); ++at) {
      std::size_t i = 0;
      while (i < phrase.size() && kFoldTable[static_cast<unsigned char>(text[at + i])] ==
                                      static_cast<unsigned char>(phrase[i]))
        ++i;
      if (i == phrase.size()) return at;
    }
    return std::string_view::npos;
  }

  void learn(std::string_view head, std::string& events) {
    TaskKind kind = TaskKind::Client;
    std::size_t from = find_phrase(head, "started client");
    if (from != std::string_view::npos) {
      from += 14;
    } else if ((from = find_phrase(head, "started server")) != std::string_view::npos) {
      kind = TaskKind::Server;
      from += 15;
    } else {
      return;
    }
    const Registration fields = parse_registration(from < head.size() ? head.substr(from) : "");
    if (!fields.task) return;
    const std::int64_t count = slot_counts_[kind_index(kind)];
    if (*fields.task < 0 || *fields.task >= count) {
      events = "refused " + std::to_string(*fields.task) + " < " + std::to_string(count) + "\n";
      return;
    }
    if (!fields.id) return;
    auto [entry, added] = slots_[kind_index(kind)].try_emplace(*fields.task, Slot{*fields.id});
    entry->second.id = *fields.id;
    entry->second.fresh = true;
  }

  std::uint8_t failing_;
  std::int64_t slot_counts_[2];
  std::array<std::map<std::int32_t, Slot>, 2> slots_;
  std::array<std::optional<std::int32_t>, 2> current_;
  std::int32_t line_id_ = 0;
};

// An empty line, the line's first 18 bytes (with its line break when it is shorter) and the
// header word of the task log's kind.
std::string call_header(const LineView& line, std::string_view task_log) {
  std::string header = "\r\n" + std::string(line.text.substr(0, 18));
  if (line.line_break && line.text.size() < 18) header += "\r\n";
  return header + (task_log.starts_with("vorpac") ? "Outgoing call" : "Incoming call");
}

std::int32_t read_int32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | bytes[i];
  return static_cast<std::int32_t>(value);
}

// Cuts the log as the line reader does: at line feeds, a CR before one left out, a line longer
// than `piece` in pieces of that length, the later ones marked as continuations.
std::vector<LineView> cut(std::string_view log, std::size_t piece) {
  std::vector<LineView> lines;
  while (!log.empty()) {
    const std::size_t lf = log.find('\n');
    const bool line_break = lf != std::string_view::npos;
    std::string_view text = log.substr(0, lf);
    log.remove_prefix(line_break ? lf + 1 : log.size());
    if (line_break && text.ends_with('\r')) text.remove_suffix(1);
    bool continuation = false;
    while (text.size() > piece) {
      lines.push_back({text.substr(0, piece), false, continuation});
      text.remove_prefix(piece);
      continuation = true;
    }
    lines.push_back({text, line_break, continuation});
  }
  return lines;
}

void route_against_model(const std::uint8_t* data, std::size_t size) {
  if (size < kParameterBytes) return;
  const std::int64_t client_slots = slot_count(read_int32(data + 1));
  const std::int64_t server_slots = slot_count(read_int32(data + 5));
  const std::size_t piece = kReadLimit + data[9];
  MemoryLogs out(data[0], client_slots, server_slots);
  TaskRegistry tasks(client_slots, server_slots);
  LineRouter router(tasks, out, out, 0);
  Model model(data[0], client_slots, server_slots);

  const std::string_view log(reinterpret_cast<const char*>(data) + kParameterBytes,
                             size - kParameterBytes);
  std::string landed_in;  // where the line of the current piece went
  for (const LineView& line : cut(log, piece)) {
    out.appends.clear();
    out.events.clear();
    router.route_line(line);
    const std::vector<Append>& appends = out.appends;
    if (line.continuation) {
      require(
          landed_in.empty() ? appends.empty() : appends.size() == 1 && appends[0].file == landed_in,
          "a piece did not follow its line");
      if (landed_in.empty()) continue;
    } else {
      const Model::Landing expected = model.route(line.text.substr(0, kReadLimit));
      require(out.events == expected.events, "the router told other news than the model");
      landed_in = expected.file;
      if (landed_in.empty()) {
        require(appends.empty(), "a line without both brackets was written");
        continue;
      }
      require(appends.size() == (expected.header ? 2u : 1u), "a call header missing or extra");
      require(appends.back().file == landed_in, "a line landed elsewhere than the model says");
      if (expected.header) {
        require(appends[0].file == landed_in && appends[0].line_break &&
                    appends[0].bytes == call_header(line, landed_in),
                "a malformed call header");
      }
    }
    require(appends.back().bytes == line.text && appends.back().line_break == line.line_break,
            "a line was not written as it came");
  }
}

}  // namespace
}  // namespace vorpalog::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorpalog::fuzz::route_against_model(data, size);
  return 0;
}
