// Nanoseconds per call of the functions every line goes through.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "routing/brackets.h"
#include "routing/fold.h"
#include "routing/line_router.h"
#include "routing/parse.h"
#include "routing/registration.h"

namespace vorpalog {
namespace {

constexpr std::string_view kTypicalLine = "16.12.26 10:00:41 [102] EMSI handshake with 2:5020/52";

void BM_FindFolded(benchmark::State& state, std::string_view pattern) {
  std::string_view line = kTypicalLine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(find_folded(line, pattern));
  }
}
// The plain search, for comparison: the router no longer uses it on its hot path.
BENCHMARK_CAPTURE(BM_FindFolded, PhraseAbsent, "started client");

void BM_FindBrackets(benchmark::State& state) {
  std::string_view line = kTypicalLine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(find_brackets(line));
  }
}
BENCHMARK(BM_FindBrackets);

// A main-log line of 100 bytes that announces nothing, as most main-log lines: every one of them
// is read for registrations.
constexpr std::string_view kMainLogLine =
    "16.12.26 10:00:41 [1] Session with 2:5020/52 done, sent 3 packets, Started sending mail "
    "statistics o";
static_assert(kMainLogLine.size() == 100);

void BM_ReadRegistrations(benchmark::State& state) {
  std::string_view line = kMainLogLine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(line);
    benchmark::DoNotOptimize(find_announcement(line));
  }
}
BENCHMARK(BM_ReadRegistrations);

void BM_ParseInt(benchmark::State& state) {
  std::string_view id = "102";
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);  // keeps the call from being worked out at compile time
    benchmark::DoNotOptimize(parse_int(id));
  }
}
BENCHMARK(BM_ParseInt);

// Counts what it is given, as cheaply as an output can, so the figure is the router's own.
class CountingOutput final : public RouteOutput, public RouteEvents {
 public:
  int open_task_log(TaskKind kind, std::int32_t number) override {
    return 1 + static_cast<int>(kind) * 100 + number;
  }
  void append(int log, std::string_view bytes, bool line_break) override {
    bytes_ += bytes.size() + static_cast<std::size_t>(log) + (line_break ? 2 : 0);
  }
  void task_log_unopenable(TaskKind, std::int32_t) override {}
  void task_not_supported(std::int32_t, std::int64_t) override {}
  std::size_t bytes_ = 0;
};

// Lines of 20 registered tasks in random order, as a busy mailer writes them.
void BM_RouteTypicalLine(benchmark::State& state) {
  CountingOutput out;
  TaskRegistry tasks(11, 11);
  LineRouter router(tasks, out, out, 0);
  std::vector<std::string> lines;
  for (int t = 0; t < 10; ++t) {
    for (const char* kind : {"client", "server"}) {
      const int id = (kind[0] == 'c' ? 100 : 200) + t;
      const std::string text = "16.12.26 10:00:06 [1] started " + std::string(kind) + " #" +
                               std::to_string(t) + ", id=" + std::to_string(id);
      router.route_line({text, true, false});
    }
  }
  unsigned seed = 12345;
  for (int i = 0; i < 4096; ++i) {
    seed = seed * 1103515245 + 12345;
    const int id = ((seed >> 16) & 1 ? 100 : 200) + static_cast<int>((seed >> 17) % 10);
    lines.push_back("16.12.26 10:00:41 [" + std::to_string(id) +
                    "] EMSI handshake with 2:5020/52, CONNECT 33600/ARQ/V34");
  }
  std::size_t i = 0;
  for (auto _ : state) {
    router.route_line({lines[i++ & 4095], true, false});
  }
  benchmark::DoNotOptimize(out.bytes_);
}
BENCHMARK(BM_RouteTypicalLine);

// The whole road of an unclaimed line: brackets, id, look-up, the main log and the registration
// search.
void BM_RouteMainLogLine(benchmark::State& state) {
  CountingOutput out;
  TaskRegistry tasks(11, 11);
  LineRouter router(tasks, out, out, 0);
  for (auto _ : state) {
    router.route_line({kMainLogLine, true, false});
  }
  benchmark::DoNotOptimize(out.bytes_);
}
BENCHMARK(BM_RouteMainLogLine);

}  // namespace
}  // namespace vorpalog

BENCHMARK_MAIN();
