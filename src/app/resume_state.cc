#include "app/resume_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "routing/hash.h"
#include "routing/task_registry.h"
#include "routing/words.h"

namespace vorpalog {
namespace {

constexpr std::string_view kMagic = "vorpalog state ";
constexpr std::string_view kVersion = "3";
// The same lines, and a journal whose records are of the decimal format.
constexpr std::string_view kDecimalRecordsVersion = "2";
// Kept the input as one mark, without the file's identity: read as that generation.
constexpr std::string_view kFirstVersion = "1";

constexpr std::string_view kStages = "frb";  // by Generation::Stage

// Always 16 digits, padded with zeros, plus the closing null. decode_state relies on this width to
// find where a record starts.
std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool read_kind(std::string_view word, TaskKind& kind) {
  if (word != "c" && word != "s") return false;
  kind = word == "c" ? TaskKind::Client : TaskKind::Server;
  return true;
}

std::string current_word(const std::optional<std::int32_t>& number) {
  return number ? std::to_string(*number) : "-";
}

bool read_current(std::string_view word, std::optional<std::int32_t>& number) {
  if (word == "-") return true;
  std::int32_t value = 0;
  if (!read_number(word, value)) return false;
  number = value;
  return true;
}

std::chrono::system_clock::time_point time_of(std::int64_t nanoseconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanoseconds)));
}

std::int64_t nanoseconds_of(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The words of a generation's line; the birth of its file is last, and only where it is known
// (a state saved before it was kept has none).
bool read_generation(const std::vector<std::string_view>& w, Generation& generation) {
  const std::size_t stage = kStages.find(w[1]);
  std::int64_t modified = 0;
  std::int64_t born = 0;
  if (w[1].size() != 1 || stage == std::string_view::npos ||
      !read_number(w[2], generation.device) || !read_number(w[3], generation.inode) ||
      !read_number(w[4], modified) || !read_number(w[5], generation.mark.position) ||
      !read_number(w[6], generation.mark.head_bytes) ||
      !read_number(w[7], generation.mark.head, 16) ||
      !read_number(w[8], generation.mark.tail, 16) ||
      (w.size() == 10 && (!read_number(w[9], born) || born <= 0)))
    return false;
  generation.stage = static_cast<Generation::Stage>(stage);
  generation.modified = time_of(modified);
  generation.born = time_of(born);
  return true;
}

// Finished ones, then the one reading, then those begun after it.
bool in_order(const std::vector<Generation>& generations) {
  std::size_t reading = 0;
  Generation::Stage last = Generation::Stage::finished;
  for (const Generation& generation : generations) {
    if (generation.stage < last) return false;
    last = generation.stage;
    reading += generation.stage == Generation::Stage::reading;
  }
  return reading == 1;
}

// Reads the lines of the state proper, up to its sum; false when one is not as written.
bool read_state(const std::vector<std::string_view>& lines, bool first_version,
                ResumeState& state) {
  RouterState& router = state.router;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> w = words(lines[i]);
    if (first_version && w[0] == "input" && w.size() == 5) {
      Generation generation;
      if (!read_number(w[1], generation.mark.position) ||
          !read_number(w[2], generation.mark.head_bytes) ||
          !read_number(w[3], generation.mark.head, 16) ||
          !read_number(w[4], generation.mark.tail, 16))
        return false;
      state.input.push_back(generation);
    } else if (!first_version && w[0] == "generation" && (w.size() == 9 || w.size() == 10)) {
      if (state.input.size() == kGenerationsMost) return false;
      Generation generation;
      if (!read_generation(w, generation)) return false;
      state.input.push_back(generation);
    } else if (w[0] == "maximums" && w.size() == 3) {
      if (!read_number(w[1], state.max_clients) || !read_number(w[2], state.max_servers))
        return false;
    } else if (w[0] == "line-id" && w.size() == 2) {
      if (!read_number(w[1], router.line_id)) return false;
    } else if (w[0] == "current" && w.size() == 3) {
      if (!read_current(w[1], router.current[0]) || !read_current(w[2], router.current[1]))
        return false;
    } else if (w[0] == "task" && w.size() == 5) {
      TaskState task;
      int fresh = 0;
      if (!read_kind(w[1], task.kind) || !read_number(w[2], task.number) ||
          !read_number(w[3], task.id) || !read_number(w[4], fresh) || fresh < 0 || fresh > 1)
        return false;
      task.fresh = fresh == 1;
      router.tasks.push_back(task);
    } else {
      return false;
    }
  }
  return in_order(state.input);
}

}  // namespace

std::string encode_state(const ResumeState& state) {
  std::string text = std::string(kMagic) + std::string(kVersion) + "\n";
  for (const Generation& generation : state.input) {
    const LogMark& mark = generation.mark;
    text += "generation " + std::string(1, kStages[static_cast<std::size_t>(generation.stage)]) +
            " " + std::to_string(generation.device) + " " + std::to_string(generation.inode) + " " +
            std::to_string(nanoseconds_of(generation.modified)) + " " +
            std::to_string(mark.position) + " " + std::to_string(mark.head_bytes) + " " +
            hex(mark.head) + " " + hex(mark.tail);
    if (nanoseconds_of(generation.born) > 0)
      text += " " + std::to_string(nanoseconds_of(generation.born));
    text += "\n";
  }
  text += "maximums " + std::to_string(state.max_clients) + " " +
          std::to_string(state.max_servers) + "\n";
  text += "line-id " + std::to_string(state.router.line_id) + "\n";
  text += "current " + current_word(state.router.current[0]) + " " +
          current_word(state.router.current[1]) + "\n";
  for (const TaskState& task : state.router.tasks) {
    text += std::string("task ") + (task.kind == TaskKind::Client ? "c " : "s ") +
            std::to_string(task.number) + " " + std::to_string(task.id) +
            (task.fresh ? " 1\n" : " 0\n");
  }
  text += "sum " + hex(hash_bytes(text)) + "\n";
  return text;
}

std::uint64_t state_sum(std::string_view encoded) {
  const std::size_t sum_line = encoded.rfind("sum ");
  return hash_bytes(encoded.substr(0, sum_line == std::string_view::npos ? 0 : sum_line));
}

std::uint64_t max_journal_bytes(std::int32_t max_clients, std::int32_t max_servers) {
  // A base record takes at most 64 bytes. The journal is looked at after every write-out: past
  // its threshold, max(256 KiB, 8 * 64 bytes a file), by at most one write-out's records, 200
  // bytes and 64 for each file whose lines it carries, or a batch's, 264 bytes a file.
  const auto files =
      static_cast<std::uint64_t>(1 + slot_count(max_clients) + slot_count(max_servers));
  return std::max<std::uint64_t>(256u << 10, 512 * files) + 264 * files + 512;
}

std::uint64_t max_state_bytes(std::int32_t max_clients, std::int32_t max_servers) {
  // The lines before the tasks and the sum, each a word and at most four numbers of 20 digits.
  constexpr std::uint64_t kHeadBytes = 8 * 128;
  // "task", a kind and three numbers.
  constexpr std::uint64_t kTaskLineBytes = 64;
  // "generation", its stage and eight numbers of at most 20 digits.
  constexpr std::uint64_t kGenerationLineBytes = 192;
  const auto slots = static_cast<std::uint64_t>(slot_count(max_clients) + slot_count(max_servers));
  // At most one task per slot; then the journal, within its own bound.
  return kHeadBytes + kGenerationsMost * kGenerationLineBytes + slots * kTaskLineBytes +
         max_journal_bytes(max_clients, max_servers);
}

std::optional<std::pair<std::int32_t, std::int32_t>> maximums_at_head(std::string_view head) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < head.size(); ++n) {
    const std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(at, end - at);
    at = end + 1;
    if (n == 0) {
      if (line != std::string(kMagic) + std::string(kVersion) &&
          line != std::string(kMagic) + std::string(kDecimalRecordsVersion))
        break;
      continue;
    }
    const std::vector<std::string_view> w = words(line);
    if (w[0] == "task" || w[0] == "sum") break;
    std::pair<std::int32_t, std::int32_t> maximums;
    if (w[0] == "maximums" && w.size() == 3 && read_number(w[1], maximums.first) &&
        read_number(w[2], maximums.second))
      return maximums;
  }
  return std::nullopt;
}

DecodedState decode_state(std::string_view bytes) {
  DecodedState file;
  const std::size_t first_end = bytes.find('\n');
  const std::string_view first = bytes.substr(0, first_end);
  if (!first.starts_with(kMagic)) {
    file.problem = DecodedState::Problem::not_a_state;
    return file;
  }
  const std::string_view version = first.substr(kMagic.size());
  const bool first_version = version == kFirstVersion;
  const bool decimal_records = version == kDecimalRecordsVersion;
  if (version != kVersion && !first_version && !decimal_records) {
    file.problem = DecodedState::Problem::other_version;
    return file;
  }
  // The state proper ends with the sum of every byte before that line.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = bytes.substr(at, end - at);
    if (line.starts_with("sum ")) {
      std::uint64_t sum = 0;
      if (!read_number(line.substr(4), sum, 16) || sum != hash_bytes(bytes.substr(0, at))) break;
      const std::size_t sum_at = at;
      at = end + 1;
      if (!read_state(lines, first_version, file.state)) break;
      file.proper = bytes.substr(0, at);
      file.sum = sum;
      file.records = bytes.substr(at);
      file.records_sum = sum;
      if (decimal_records) {
        std::string text = std::string(kMagic) + std::string(kVersion) + "\n" +
                           std::string(bytes.substr(first_end + 1, sum_at - (first_end + 1)));
        file.sum = hash_bytes(text);
        file.proper = text + "sum " + hex(file.sum) + "\n";
        file.records_format = JournalFormat::decimal;
      }
      if (first_version) {
        // "from HASH SIZE NAME": where a killed run began to write NAME.
        for (std::size_t from = 0; from < file.records.size();) {
          const std::size_t end = std::min(file.records.find('\n', from), file.records.size());
          const std::vector<std::string_view> w =
              words(std::string_view(file.records).substr(from, end - from));
          if (w.size() >= 4 && w[0] == "from") {
            const std::size_t name_at = from + w[0].size() + w[1].size() + w[2].size() + 3;
            file.first_version_records.emplace_back(file.records.substr(name_at, end - name_at));
          }
          from = end + 1;
        }
        file.records.clear();
        // Taken up as this version's own, as a state of the version before is: records of this
        // version appended after the first version's lines would be read as its "from" lines
        // after a kill, and what they show written written again.
        file.proper = encode_state(file.state);
        file.sum = state_sum(file.proper);
      }
      return file;
    }
    lines.push_back(line);
    at = end + 1;
  }
  file.problem = DecodedState::Problem::damaged;
  file.state = {};
  return file;
}

}  // namespace vorpalog
