// The whole router over arbitrary bytes as a log, with arbitrary slot counts and task logs that
// fail to open, writing to memory. Every line that holds both brackets in the part the router
// looks at lands in exactly one place, whole, with at most a call header before it; every other
// line lands nowhere; and the bytes written add up to what that decided.
//
// Input: byte 0 chooses which task logs fail to open, bytes 1-4 and 5-8 are the highest client
// and server task numbers (little-endian), byte 9 lengthens the piece a long line is cut into;
// the rest is the log.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "check.h"
#include "routing/line.h"
#include "routing/line_router.h"
#include "routing/route_output.h"

namespace vorpalog::fuzz {
namespace {

constexpr std::size_t kParameterBytes = 10;
constexpr std::size_t kHeaderBytes = 18;

struct Append {
  int log;
  std::string bytes;
  bool line_break;
};

struct Log {
  std::string name;
  bool task;
  TaskKind kind;
  std::size_t size = 0;
};

class MemoryLogs final : public RouteOutput {
 public:
  MemoryLogs(std::uint8_t failing, std::int64_t client_slots, std::int64_t server_slots)
      : failing_(failing), slots_{client_slots, server_slots} {
    logs_.push_back({"vorpam.log", false, TaskKind::Client});
  }

  int open_task_log(TaskKind kind, std::int32_t slot) override {
    const int k = static_cast<int>(kind);
    require(slot >= 0 && slot < slots_[k], "a task log outside its table was opened");
    const std::string name = task_log_name(kind, slot);
    if ((failing_ >> ((slot + k) & 7)) & 1) {
      unopened_.insert(name);
      return -1;
    }
    require(opened_.insert(name).second, "a task log was opened twice");
    logs_.push_back({name, true, kind});
    return static_cast<int>(logs_.size() - 1);
  }

  void append(int log, std::string_view bytes, bool line_break) override {
    require(log >= 0 && static_cast<std::size_t>(log) < logs_.size(), "append to no log");
    appends.push_back({log, std::string(bytes), line_break});
    logs_[log].size += bytes.size() + (line_break ? kFileLineBreak.size() : 0);
  }

  void close_task_logs() override {}

  void say(std::string_view message) override {
    if (message.starts_with("\nCannot write to ")) {
      const std::string_view name = message.substr(17, message.size() - 18);
      require(message.ends_with("!") && unopened_.contains(std::string(name)),
              "an open failure was reported for a file that opened");
    } else {
      require(message.starts_with("\nTask ") &&
                  message.find(" not supported, only tasks < ") != std::string_view::npos,
              "an unknown message");
    }
  }

  const Log& log(int handle) const { return logs_[handle]; }
  std::size_t total() const {
    std::size_t sum = 0;
    for (const Log& log : logs_)
      sum += log.size;
    return sum;
  }

  std::vector<Append> appends;  // of the line being routed

 private:
  std::uint8_t failing_;
  std::int64_t slots_[2];
  std::vector<Log> logs_;
  std::set<std::string> opened_, unopened_;
};

std::int32_t read_int32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = value << 8 | bytes[i];
  return static_cast<std::int32_t>(value);
}

// Whether `bytes` is the call header the router must write before `line` in a log of `kind`.
bool is_header(std::string_view bytes, const LineView& line, TaskKind kind) {
  std::string header(kFileLineBreak);
  header += line.text.substr(0, kHeaderBytes);
  if (line.line_break && line.text.size() < kHeaderBytes) header += kFileLineBreak;
  header += kind == TaskKind::Client ? "Outgoing call" : "Incoming call";
  return bytes == header;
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

}  // namespace
}  // namespace vorpalog::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorpalog;
  using namespace vorpalog::fuzz;
  if (size < kParameterBytes) return 0;
  const std::int64_t client_slots = slot_count(read_int32(data + 1));
  const std::int64_t server_slots = slot_count(read_int32(data + 5));
  const std::size_t piece = kReadLimit + data[9];
  MemoryLogs out(data[0], client_slots, server_slots);
  LineRouter router(client_slots, server_slots, out);
  const int main_log = 0;

  const std::string_view log(reinterpret_cast<const char*>(data) + kParameterBytes,
                             size - kParameterBytes);
  std::size_t expected = 0;
  int landed_in = -1;  // where the line of the current piece went
  for (const LineView& line : cut(log, piece)) {
    out.appends.clear();
    router.route_line(line, main_log);
    const std::vector<Append>& appends = out.appends;
    if (!line.continuation) {
      const std::string_view head = line.text.substr(0, kReadLimit);
      const bool routed =
          head.find('[') != std::string_view::npos && head.find(']') != std::string_view::npos;
      landed_in = -1;
      if (!routed) {
        require(appends.empty(), "a line without both brackets was written");
        continue;
      }
      require(appends.size() == 1 || appends.size() == 2, "a line was not written exactly once");
      landed_in = appends.back().log;
      if (appends.size() == 2) {
        const Append& header = appends.front();
        const Log& target = out.log(landed_in);
        require(header.log == landed_in && target.task, "a call header outside its task log");
        require(header.line_break && is_header(header.bytes, line, target.kind),
                "a malformed call header");
        expected += header.bytes.size() + kFileLineBreak.size();
      }
    } else if (landed_in < 0) {
      require(appends.empty(), "a piece of a dropped line was written");
      continue;
    } else {
      require(appends.size() == 1 && appends.back().log == landed_in,
              "a piece did not follow its line");
    }
    require(appends.back().bytes == line.text && appends.back().line_break == line.line_break,
            "a line was not written as it came");
    expected += line.text.size() + (line.line_break ? kFileLineBreak.size() : 0);
  }
  require(out.total() == expected, "the bytes written differ from what was routed");
  return 0;
}
