// Runs with --resume stopped for good at chosen moments of their write-outs (inside the writev,
// at a chunk's end, on the second thread, in a long line), then the split logs rotated or removed,
// or a task log that fails: the run after the kill leaves what one plain run leaves, byte for
// byte, or says which lines may be twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/resume_state.h"
#include "app/run.h"
#include "io/state/journal.h"
#include "io/sys/write_all.h"
#include "routing/hash.h"
#include "stream.h"
#include "test_support.h"
#include "tool_process.h"

namespace vorpalog {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr int kKilled = 137;

// A split log's name behind a descriptor: "vorpa*.log", whatever folder it is in.
std::string split_log_of(int fd) {
  char target[4096];
  const ssize_t got =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (got <= 0) return {};
  const std::string name = fs::path(std::string(target, static_cast<std::size_t>(got))).filename();
  return name.starts_with("vorpa") && name.ends_with(".log") ? name : std::string();
}

// Where the run is stopped: in its `kill_at`-th write to a split log (only those the second
// thread makes, when `behind`), torn where the kernel tears a write killed by a signal: at the
// first page boundary of the file past that write's first `keep` bytes, or past its first
// entry's (a chunk's end) when `keep` is kChunk, inside a line (or on a line's end, with
// `on_line_end`). Writes to `failing` fail meanwhile. `other_lines` are appended to the file
// after the kill, as by another writer.
struct KillPlan {
  static constexpr std::size_t kChunk = ~std::size_t{0};
  static constexpr std::size_t kAll = ~std::size_t{0} - 1;
  int kill_at = 0;
  std::size_t keep = kAll;
  bool behind = false;
  std::string failing = {};
  char first_byte = 0;  // when set, only writes that begin with it count: pieces of a long line
  // Instead of a kill, in that write on the routing thread: a byte to `held`, then a wait for
  // one from `go on` (a process held up, a machine under load).
  int held = -1;
  int go_on = -1;
  // When set, once held up, the run is killed in its `kill_after_hold`-th write after that one.
  int kill_after_hold = 0;
  bool on_line_end = false;
  std::string other_lines = {};
  int fail_after = 0;  // writes that count before those to `failing` fail
  // When set, a file to which the name of each split log a write that counts goes to is
  // appended, a line each: what a run did, to find the write where a case is made.
  std::string trace = {};
  // When set, only writes to this split log count towards the hold.
  std::string held_in = {};
};

// A plan's setup that the run's write cannot give it: the test fails on the status.
constexpr int kNoSuchTear = 3;

// How many of the `count` buffers' bytes, written at the end of the file `fd`, a kill leaves:
// the first page boundary of the file past `keep` bytes where the byte before it is, or with
// `on_line_end` is not, a line feed. None when the write is too short to hold one.
std::optional<std::size_t> torn_length(int fd, const iovec* iov, int count, std::size_t keep,
                                       bool on_line_end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t at = 0;  // bytes of the write before buffer i
  for (int i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const char*>(iov[i].iov_base);
    for (std::size_t j = 0; j < iov[i].iov_len; ++j) {
      const std::size_t n = at + j + 1;
      if (n >= keep && (static_cast<std::size_t>(st.st_size) + n) % page == 0 &&
          (bytes[j] == '\n') == on_line_end) {
        return n;
      }
    }
    at += iov[i].iov_len;
  }
  return std::nullopt;
}

class KillingCalls final : public FileCalls {
 public:
  explicit KillingCalls(KillPlan plan) : plan_(std::move(plan)) {}

  ssize_t writev(int fd, const iovec* iov, int count) override {
    const std::string name = split_log_of(fd);
    if (name.empty()) return FileCalls::writev(fd, iov, count);
    if (name == plan_.failing && writes_ >= plan_.fail_after) {
      errno = EIO;
      return -1;
    }
    const bool counts =
        (!plan_.behind || std::this_thread::get_id() != routing_) &&
        (plan_.first_byte == 0 ||
         (iov[0].iov_len > 0 && *static_cast<const char*>(iov[0].iov_base) == plan_.first_byte));
    if (plan_.held >= 0) {
      if (writes_ >= plan_.kill_at && plan_.kill_after_hold > 0 &&
          ++writes_ == plan_.kill_at + plan_.kill_after_hold) {
        const ssize_t written = FileCalls::writev(fd, iov, count);
        if (written >= 0) ::_exit(kKilled);
        return written;
      }
      if (std::this_thread::get_id() == routing_ && writes_ < plan_.kill_at &&
          (plan_.held_in.empty() || name == plan_.held_in) && ++writes_ == plan_.kill_at) {
        char byte = 0;
        if (::write(plan_.held, &byte, 1) != 1 || ::read(plan_.go_on, &byte, 1) != 1) ::_exit(1);
      }
      return FileCalls::writev(fd, iov, count);
    }
    if (counts && !plan_.trace.empty()) {
      const std::string line = name + "\n";
      if (trace_ < 0) trace_ = ::open(plan_.trace.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (write_all(trace_, line.data(), line.size()) != 0) ::_exit(1);
    }
    if (!counts || ++writes_ != plan_.kill_at) return FileCalls::writev(fd, iov, count);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
      total += iov[i].iov_len;
    std::size_t keep = plan_.keep == KillPlan::kChunk ? iov[0].iov_len : plan_.keep;
    if (keep != 0 && keep != KillPlan::kAll) {
      const std::optional<std::size_t> torn = torn_length(fd, iov, count, keep, plan_.on_line_end);
      if (!torn) ::_exit(kNoSuchTear);
      keep = *torn;
    }
    for (int i = 0; i < count && keep > 0; ++i) {
      const std::size_t take = std::min(keep, iov[i].iov_len);
      if (write_all(fd, static_cast<const char*>(iov[i].iov_base), take) != 0) break;
      keep -= take;
    }
    if (!plan_.other_lines.empty()) {
      // Fewer bytes than the write's, which is what could be taken for its torn bytes.
      if (plan_.other_lines.size() >= total) ::_exit(kNoSuchTear);
      if (write_all(fd, plan_.other_lines.data(), plan_.other_lines.size()) != 0) ::_exit(1);
    }
    ::_exit(kKilled);
  }

 private:
  KillPlan plan_;
  std::thread::id routing_ = std::this_thread::get_id();
  int writes_ = 0;
  int trace_ = -1;
};

using test::split_logs;

// Lines to the main log and to three clients, numbered, a few of them long; with `huge`, one
// longer than what the buffers hold in memory, which waits in the private file.
std::string log_of(std::size_t bytes, bool huge, bool long_lines = true) {
  std::mt19937 random(7);
  std::string log =
      "[1] started client #1, id=11\n[1] started client #2, id=12\n"
      "[1] started client #3, id=13\n";
  for (int i = 0; log.size() < bytes; ++i) {
    const unsigned roll = random() % 100;
    const std::string id = roll < 25 ? "1" : std::to_string(11 + roll % 3);
    log += "[" + id + "] line " + std::to_string(i) + " " + std::string(random() % 120, '.');
    if (roll == 0 && long_lines) log += std::string(200000, 'x');
    log += "\n";
    if (huge && i == 1000) log += "[12] huge " + std::string(5 << 20, 'h') + "\n";
  }
  return log;
}

// Lines of one length, the registrations too: the bytes of one file's output that a run routes
// from any part of the log end on a line's end, so a count of them shows no run that routed
// otherwise.
std::string even_log_of(std::size_t bytes) {
  std::string log =
      "[1] started client #1, id=11\n[1] started client #2, id=12\n"
      "[1] started client #3, id=13\n";
  const std::size_t length = log.size() / 3;
  for (int i = 0; log.size() < bytes; ++i) {
    const std::string id = i % 4 == 0 ? "1" : std::to_string(11 + i % 3);
    std::string line = "[" + id + "] line " + std::to_string(i) + " ";
    line.resize(length - 1, '.');
    log += line + "\n";
  }
  return log;
}

void expect_same(const Files& got, const Files& want);

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() {
    fs::create_directory(out_);
    fs::create_directory(plain_);
  }

  // One plain run over the log, as the resumed ones must leave it.
  Files plain_run(std::vector<std::string> more = {}) {
    more.insert(more.begin(), log_.string());
    const int status = test::shell_status(
        test::wait_tool(test::start_tool(plain_, dir_ / "plain-console", more, {})));
    EXPECT_EQ(status, 0);
    return split_logs(plain_);
  }

  // A run with --resume in a child process, its file calls `calls`; its status. `meanwhile`
  // runs while it is held up, when the plan holds it.
  int killed_run(const KillPlan& plan, const std::function<void()>& meanwhile = {},
                 const std::vector<std::string>& more = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int console =
          ::open((dir_ / "killed-console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(console, STDOUT_FILENO);
      KillingCalls calls(plan);
      const std::string out = out_.string();
      const std::string log = log_.string();
      std::vector<const char*> args{"-C", out.c_str(), "--resume", log.c_str()};
      for (const std::string& arg : more)
        args.push_back(arg.c_str());
      ::_exit(run(args, calls));
    }
    if (meanwhile) {
      char byte = 0;
      EXPECT_EQ(::read(plan.held == -1 ? -1 : held_[0], &byte, 1), 1);
      meanwhile();
      EXPECT_EQ(::write(go_on_[1], &byte, 1), 1);
    }
    // A follower ends only by the plan's kill: one that never comes to it fails the test.
    return test::shell_status(test::wait_or_kill(pid, std::chrono::seconds(120)));
  }

  // The split logs that the writes of a run with --resume and `plan`'s faults, never killed, go
  // to in turn; the output folder emptied again after it.
  std::vector<std::string> writes_of(KillPlan plan, const std::vector<std::string>& more) {
    const fs::path trace = dir_ / "writes";
    fs::remove(trace);
    plan.kill_at = std::numeric_limits<int>::max();
    plan.trace = trace.string();
    EXPECT_NE(killed_run(plan, {}, more), kKilled);
    fs::remove_all(out_);
    fs::create_directory(out_);
    std::vector<std::string> names;
    std::istringstream lines(test::read_file(trace));
    for (std::string name; std::getline(lines, name);)
      names.push_back(name);
    return names;
  }

  int resume(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--resume", log_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return test::shell_status(test::wait_tool(test::start_tool(out_, dir_ / "console", args, {})));
  }
  std::string console() const { return test::read_file(dir_ / "console"); }

  // The output folder and the plain run's, empty, for the next case of a table.
  void fresh_folders() {
    for (const fs::path& folder : {out_, plain_}) {
      fs::remove_all(folder);
      fs::create_directory(folder);
    }
  }

  // The held-up run found its log copied and truncated under it: status 1, the message, the state
  // as it was; the next run leaves what one plain run leaves.
  void expect_changed_under_it_then_whole(int status, const std::string& state) {
    EXPECT_EQ(status, 1);
    EXPECT_NE(test::read_file(dir_ / "killed-console").find("no longer begins as it did"),
              std::string::npos)
        << test::read_file(dir_ / "killed-console");
    EXPECT_EQ(test::read_file(out_ / "vorpalog.state"), state);
    ASSERT_EQ(resume(), 0) << console();
    expect_same(split_logs(out_), split_logs(plain_));
  }

  // A plan that holds the run up in its `write`-th write on the routing thread.
  KillPlan held_up_in(int write) {
    EXPECT_EQ(::pipe(held_), 0);
    EXPECT_EQ(::pipe(go_on_), 0);
    KillPlan plan{write, KillPlan::kAll, false, "", 0};
    plan.held = held_[1];
    plan.go_on = go_on_[0];
    return plan;
  }

  test::TempDir dir_;
  fs::path log_ = dir_ / "vorpa.log";
  fs::path out_ = dir_ / "out";
  fs::path plain_ = dir_ / "plain";
  int held_[2] = {-1, -1};
  int go_on_[2] = {-1, -1};
};

// Each split log, its renamed copy's bytes first when it was rotated.
Files rotated_and_new(const fs::path& folder) {
  Files files;
  for (auto& [name, contents] : split_logs(folder)) {
    if (name.ends_with(".log.1")) continue;
    const fs::path copy = folder / (name + ".1");
    files[name] = (fs::exists(copy) ? test::read_file(copy) : "") + contents;
  }
  return files;
}

void expect_same(const Files& got, const Files& want) {
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [name, contents] : want) {
    const auto found = got.find(name);
    ASSERT_NE(found, got.end()) << name;
    if (found->second == contents) continue;
    std::size_t at = 0;
    while (at < contents.size() && at < found->second.size() && contents[at] == found->second[at])
      ++at;
    ADD_FAILURE() << name << " differs from byte " << at << " (" << found->second.size()
                  << " bytes against " << contents.size() << ")";
  }
}

// The check of a write-out's bytes: the same however the bytes come in pieces, and another
// where a write could be torn, where other lines stand, or where blocks traded places.
TEST(SampledHash, PiecesHashAsOneTextAndOtherBytesAsAnother) {
  std::mt19937 random(9);
  std::string text(20000, ' ');
  for (char& byte : text)
    byte = static_cast<char>(random());
  const auto hash = [](std::string_view bytes, std::size_t piece) {
    SampledHash hash(bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      hash.add(bytes.substr(at, piece));
    return hash.value();
  };
  const std::uint64_t whole = hash(text, text.size());
  for (const std::size_t piece : {1, 7, 63, 64, 1000, 4097})
    EXPECT_EQ(hash(text, piece), whole) << piece;
  const auto changed = [&](std::size_t at) {
    std::string other = text;
    other[at] = static_cast<char>(other[at] ^ 1);
    return hash(other, 100);
  };
  EXPECT_NE(changed(10), whole);               // its first bytes
  EXPECT_NE(changed(text.size() - 1), whole);  // its last
  EXPECT_NE(changed(8 * 1024 + 10), whole);    // a sample between
  std::string swapped = text;
  std::swap_ranges(swapped.begin() + 4096, swapped.begin() + 8192, swapped.begin() + 8192);
  EXPECT_NE(hash(swapped, 100), whole);
  EXPECT_NE(hash(text.substr(0, text.size() - 1), 100), whole);
}

// The values the released builds wrote into their records, which a run after an upgrade must
// find again: the hash of the bytes a record covers, for lengths about the samples' edges (a
// stride, its 64 bytes, the last 64 over them or apart), however the bytes come in pieces.
TEST(SampledHash, GivesTheValuesOfTheReleasedRecords) {
  std::string text(20000, ' ');
  std::uint64_t state = 1;
  for (char& byte : text) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(state >> 56);
  }
  const struct {
    std::size_t length;
    std::uint64_t value;
    std::uint64_t decimal_value;
  } released[] = {
      {0, 0x6c136c7c47982b40ULL, 0x297662c962da6008ULL},
      {1, 0x823fc153b7c01161ULL, 0xb49e29c355f2c508ULL},
      {31, 0x2efab1616c00f70aULL, 0x4181783928efc6d1ULL},
      {63, 0xb4b0b189d311a28bULL, 0x06531e1c8a407571ULL},
      {64, 0x9c45f968c120c782ULL, 0x6d06991a7a19da03ULL},
      {65, 0xd512a2ffcb04a97bULL, 0x04b825ec0b40f8a3ULL},
      {100, 0xe74fd6bcb71ae195ULL, 0xc671369bcd3ee813ULL},
      {127, 0x71a08f2cb35042b2ULL, 0xed280ccaca05923dULL},
      {128, 0xf960bfb3fda91638ULL, 0xb6b9557e2a85f039ULL},
      {129, 0xd950c42a94fa6bf6ULL, 0x3bb978aa8826bd0cULL},
      {160, 0xe5e07b4a589af7b2ULL, 0x3f981b633bacf329ULL},
      {4095, 0xb67463e97dc172e2ULL, 0x7791727dbf73fef3ULL},
      {4096, 0x0b24a6f3f1d5c0d5ULL, 0x72683ebd15fc1f4aULL},
      {4159, 0x643cb64b944b175bULL, 0xdec105a70cf1b45bULL},
      {4160, 0xd347d7a63baed165ULL, 0xb3182a055f63bb3bULL},
      {4161, 0xa2ca989ada380c8cULL, 0xf56322f4a61a799fULL},
      {4224, 0x6905cac9526d4ee4ULL, 0x5885d6017fb77344ULL},
      {4225, 0xc64a7aa6a10f915dULL, 0xdede6fd57e067cadULL},
      {8190, 0x142e4671a8556145ULL, 0x31d00fe9f9acb394ULL},
      {8257, 0x17b9cdd37ec0103eULL, 0x92a0d2944d7da689ULL},
      {20000, 0x743e2d1691e80f47ULL, 0x4fcfc08cd207e6bbULL},
  };
  for (const auto& record : released) {
    const std::string_view bytes = std::string_view(text).substr(0, record.length);
    for (const std::size_t piece : {1, 5, 32, 64, 256, 4097, 20000}) {
      SampledHash hash(bytes.size());
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        hash.add(bytes.substr(at, piece));
      EXPECT_EQ(hash.value(), record.value) << record.length << " bytes in pieces of " << piece;
      EXPECT_EQ(hash.decimal_value(), record.decimal_value) << record.length << ", " << piece;
    }
  }
}

// Against the rule itself, a byte at a time, for every length about two strides and in pieces
// that cut the samples anywhere: the bytes within 64 of a multiple of 4 KiB, and the last 64.
TEST(SampledHash, TakesTheBytesOfItsRule) {
  std::mt19937 random(3);
  std::string text(8400, ' ');
  for (char& byte : text)
    byte = static_cast<char>(random());
  for (std::size_t length = 0; length <= text.size(); length += 1 + length % 61) {
    StreamHash taken;
    for (std::size_t at = 0; at < length; ++at) {
      if (at % 4096 < 64 || at + 64 >= length) taken.add(text.substr(at, 1));
    }
    const std::uint64_t expected = check_detail::mix(taken.value(), length);
    const std::size_t piece = 1 + random() % 300;
    SampledHash hash(length);
    for (std::size_t at = 0; at < length; at += piece)
      hash.add(std::string_view(text).substr(at, std::min(piece, length - at)));
    EXPECT_EQ(hash.value(), expected) << length << " bytes in pieces of " << piece;
  }
}

// The check of a record's text, for every length of its last word: a record of a released
// build must check as it did.
TEST(TextCheck, GivesTheValuesOfTheReleasedRecords) {
  const std::string text = "w 7 0 ffffffffffffffff 12";
  const std::uint64_t released[] = {
      0x646f0a0bede143dbULL, 0x81b08f9d3ac6b315ULL, 0x167844e3ad7a7033ULL, 0x56b711ef0070d528ULL,
      0x428d9f73ff0b914eULL, 0xa05ea05d1c716f65ULL, 0x6d2d40c3bbd964f1ULL, 0xf0633cdb29c6a143ULL,
      0xd65aef0e3dc9a78eULL, 0x9627662d1f725a05ULL, 0xfd685cfde6584872ULL, 0xcc78c19d6735adc6ULL,
      0x2b09e6af08612073ULL, 0x47741a6437c42c9fULL, 0x5904117e4cca2c88ULL, 0x26d37c89e05c2717ULL,
      0xae031b4881a1f6dcULL, 0x5f7b6446b22a489eULL,
  };
  for (std::size_t length = 0; length < std::size(released); ++length)
    EXPECT_EQ(text_check(std::string_view(text).substr(0, length), 42), released[length]) << length;
}

// A write-out's record claims, for each file's output it carries, a range of those bytes: ranges
// that add up to more than the bytes written cannot all be there (a damaged or edited state),
// and the files they name may have their lines twice, not be taken as written that far.
TEST(ReadJournal, ARecordWhoseRangesAddUpToMoreThanItsLengthIsDoubtful) {
  test::TempDir dir;
  const fs::path file = dir / "vorpam.log";
  const std::string bytes = "[1] a\r\n[11] b\r\n";
  test::write_file(file, bytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  SampledHash hash(bytes.size());
  hash.add(bytes);
  const struct {
    const char* name;
    const char* ranges;
    bool doubtful;
  } cases[] = {
      {"as long as its bytes", " vorpam.log 0 7 vorpac1.log 0 8", false},
      {"one range longer", " vorpam.log 0 17", true},
      {"two that add up to more", " vorpam.log 0 9 vorpac1.log 0 9", true},
  };
  constexpr std::uint64_t kSeed = 42;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string records;
    RecordText(records, 'w', kSeed)
        .number(1)
        .number(st.st_dev)
        .number(st.st_ino)
        .number(0)
        .number(bytes.size())
        .hex(hash.value())
        .word(file.string())
        .words(c.ranges)
        .end();
    const JournalFindings findings = read_journal(records, kSeed, FileCalls::system());
    EXPECT_EQ(!findings.doubtful.empty(), c.doubtful);
    if (!c.doubtful) {
      EXPECT_EQ(findings.tally.dests.at("vorpac1.log").written, 8u);
    }
  }
}

// A record made word by word is the text that the next build reads: the check, the blanks,
// numbers in hex with no leading zeros, the HASH of sixteen digits, the file's own range by "=".
TEST(RecordText, IsTheTextOfAJournalAndReadsBackAsItsWords) {
  std::string records = "x";  // a record goes after what is there
  RecordText(records, 'w', 42)
      .number(7)
      .number(0)
      .number(~std::uint64_t{0})
      .number(0x12)
      .number(5)
      .hex(0xab)
      .word("vorpam.log")
      .words(" = 0 7 vorpac1.log 16 17")
      .end();
  const std::string expected =
      "w 645632a395ba6210 7 0 ffffffffffffffff 12 5 00000000000000ab vorpam.log = 0 7 vorpac1.log "
      "16 17\n";
  ASSERT_EQ(records, "x" + expected);
  EXPECT_EQ(journal_record('w', expected.substr(19, expected.size() - 20), 42), expected);
  std::size_t used = 0;
  const std::optional<JournalEntry> entry = read_journal_entry(expected, 42, used);
  ASSERT_TRUE(entry);
  EXPECT_EQ(used, expected.size());
  EXPECT_EQ(entry->write.seq, 7u);
  EXPECT_EQ(entry->write.identity.inode, ~ino_t{0});
  EXPECT_EQ(entry->write.offset, 0x12u);
  EXPECT_EQ(entry->write.length, 5u);
  EXPECT_EQ(entry->write.hash, 0xabu);
  ASSERT_EQ(entry->write.ranges.size(), 2u);
  EXPECT_EQ(entry->write.ranges[0].dest, "vorpam.log");
  EXPECT_EQ(entry->write.ranges[0].to, 7u);
  EXPECT_EQ(entry->write.ranges[1].dest, "vorpac1.log");
  EXPECT_EQ(entry->write.ranges[1].from, 0x16u);
  EXPECT_FALSE(read_journal_entry(expected, 43, used)) << "read under another state's sum";
  EXPECT_FALSE(read_journal_entry(expected, 42, used, JournalFormat::decimal));
  for (std::size_t at = 20; at < expected.size() - 1; at += 7) {
    std::string changed = expected;
    changed[at] = changed[at] == '1' ? '2' : '1';
    EXPECT_FALSE(read_journal_entry(changed, 42, used)) << "a byte changed at " << at;
  }
}

// A record longer than the words gathered ahead of its append (a long name, many ranges, many
// numbers) is the same text, wherever it outgrows them, and reads back.
TEST(RecordText, ALongRecordIsTheSameText) {
  const std::string name(300, 'n');
  std::string ranges;
  for (int i = 0; i < 40; ++i)
    ranges += " vorpac" + std::to_string(i) + ".log 0 7";
  const struct {
    std::size_t numbers;
    std::string name;
    std::string ranges;
  } cases[] = {{5, "vorpam.log", ""},  {5, name, ""}, {5, "vorpam.log", ranges},
               {13, "vorpam.log", ""}, {14, "m", ""}, {30, name, ranges}};
  for (const auto& c : cases) {
    std::string records = "x";
    RecordText text(records, 'w', 42);
    std::string body;
    for (std::size_t i = 0; i < c.numbers; ++i) {
      const std::pair<std::uint64_t, const char*> numbers[] = {
          {~std::uint64_t{0}, "ffffffffffffffff"}, {0x1a, "1a"}, {0, "0"}};
      const auto [value, digits] = numbers[i % 3];
      text.number(value);
      if (i != 0) body += ' ';
      body += digits;
    }
    text.word(c.name).words(c.ranges).end();
    body += " " + c.name + c.ranges;
    EXPECT_EQ(records, "xw " + journal_hex(journal_check('w', body, 42, JournalFormat::hex)) + " " +
                           body + "\n")
        << c.numbers << " numbers, " << c.name.size() << " bytes of name";
  }
}

// The words of a range: a name of any length, numbers of any count of digits.
TEST(RecordText, ARangesWordsAreItsNameAndNumbers) {
  const std::string long_name(40, 'n');
  const struct {
    std::string_view dest;
    std::uint64_t from;
    std::uint64_t to;
    std::string words;
  } cases[] = {
      {"=", 0, 0x123, " = 0 123"},
      {"vorpac12.log", 0xabcde, 0xfedcba9876543210, " vorpac12.log abcde fedcba9876543210"},
      {long_name, 0x10, 0x1000, " " + long_name + " 10 1000"}};
  for (const auto& c : cases) {
    std::string out = "x";
    append_range(out, c.dest, c.from, c.to);
    EXPECT_EQ(out, "x" + c.words);
  }
}

// Records that a build of the version before left, as it wrote them: numbers in decimal, every
// range by its file's name, the check FNV-1a's. Read as they were meant, and only so.
TEST(RecordText, RecordsOfTheDecimalFormatAreReadAsTheySay) {
  const std::string golden =
      "w 11d7d77fff3c5071 7 0 18446744073709551615 12 5 00000000000000ab vorpam.log vorpam.log 0 "
      "7\n";
  std::size_t used = 0;
  EXPECT_FALSE(read_journal_entry(golden, 42, used)) << "taken for one of the hex format";
  const std::optional<JournalEntry> entry =
      read_journal_entry(golden, 42, used, JournalFormat::decimal);
  ASSERT_TRUE(entry);
  EXPECT_EQ(used, golden.size());
  EXPECT_EQ(entry->write.identity.inode, ~ino_t{0});
  EXPECT_EQ(entry->write.offset, 12u);
  ASSERT_EQ(entry->write.ranges.size(), 1u);
  EXPECT_EQ(entry->write.ranges[0].dest, "vorpam.log");
  EXPECT_EQ(entry->write.ranges[0].to, 7u);
  EXPECT_FALSE(read_journal_entry(golden, 43, used, JournalFormat::decimal));
}

// A record as a build of the version before wrote it: the decimal format.
std::string decimal_record(const JournalEntry& entry, std::uint64_t seed) {
  const auto number = [](std::uint64_t value) { return std::to_string(value); };
  std::string body;
  switch (entry.kind) {
    case 'w': {
      const JournalWrite& w = entry.write;
      body = number(w.seq) + " " + number(w.identity.device) + " " + number(w.identity.inode) +
             " " + number(w.offset) + " " + number(w.length) + " " + journal_hex(w.hash) + " " +
             w.file;
      for (const JournalWrite::Range& range : w.ranges)
        body += " " + range.dest + " " + number(range.from) + " " + number(range.to);
      break;
    }
    case 'x':
      body = number(entry.write.seq);
      break;
    case 'G':
      body = "0";
      break;
    case 'g':
      body = entry.dest;
      break;
    case 'b':
      body = entry.dest + " " + number(entry.bytes) + (entry.after_gap ? " 1" : " 0");
      break;
    case 'u':
      body = entry.dest + " " + number(entry.bytes);
      break;
  }
  return std::string(1, entry.kind) + " " +
         journal_hex(hash_bytes(body, hash_bytes(std::string_view(&entry.kind, 1), seed))) + " " +
         body + "\n";
}

TEST(RecordText, TheTestsDecimalRecordIsTheVersionBeforesText) {
  const std::string golden =
      "w 11d7d77fff3c5071 7 0 18446744073709551615 12 5 00000000000000ab vorpam.log vorpam.log 0 "
      "7\n";
  std::size_t used = 0;
  const std::optional<JournalEntry> entry =
      read_journal_entry(golden, 42, used, JournalFormat::decimal);
  ASSERT_TRUE(entry);
  EXPECT_EQ(decimal_record(*entry, 42), golden);
}

// The state file in `folder` as a build of the version before would have left it, the same
// state and what its journal says: "vorpalog state 2", the records in the decimal format under
// that state's sum, a write-out's HASH over its length's decimal digits.
void as_the_version_before(const fs::path& folder) {
  const std::string text = test::read_file(folder / "vorpalog.state");
  const std::size_t sum_at = text.find("\nsum ") + 1;
  const std::size_t records_at = text.find('\n', sum_at) + 1;
  const std::string body =
      "vorpalog state 2" + text.substr(text.find('\n'), sum_at - text.find('\n'));
  const std::uint64_t seed = hash_bytes(body);
  std::string state = body + "sum " + journal_hex(seed) + "\n";
  std::string_view records = std::string_view(text).substr(records_at);
  const std::uint64_t sum = state_sum(text.substr(0, records_at));
  std::size_t used = 0;
  while (std::optional<JournalEntry> entry = read_journal_entry(records, sum, used)) {
    records.remove_prefix(used);
    JournalWrite& write = entry->write;
    const std::string bytes = entry->kind == 'w' ? test::read_file(folder / write.file) : "";
    if (entry->kind == 'w' && bytes.size() >= write.offset + write.length) {
      SampledHash hash(write.length);
      hash.add(std::string_view(bytes).substr(write.offset, write.length));
      write.hash = hash.decimal_value();
    }
    state += decimal_record(*entry, seed);
  }
  EXPECT_TRUE(records.empty()) << "a record left out: " << records;
  test::write_file(folder / "vorpalog.state", state);
}

// A build is upgraded between runs: one that left a state of the version before, and maybe was
// killed with its records after it, then the new one. Every line once, none lost: the records
// are taken up as they were written, and the new records never follow the old state's lines,
// which would be read as the old format's and taken for torn.
TEST_F(JournalTest, AJournalOfTheVersionBeforeIsTakenUpAfterAnUpgrade) {
  const struct {
    const char* name;
    bool killed_before_upgrade;
    KillPlan plan;
  } cases[] = {
      {"killed inside a line before the upgrade", true, {5, 1000, false, "", 0}},
      {"killed after a whole write before the upgrade", true, {6, KillPlan::kAll, false, "", 0}},
      {"killed inside a line after the upgrade", false, {5, 1000, false, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    const std::string log = log_of(6 << 20, false);
    const std::size_t half = log.find('\n', log.size() / 3) + 1;
    test::write_file(log_, log.substr(0, half));
    ASSERT_EQ(resume(), 0) << console();
    test::write_file(log_, log);
    const Files want = plain_run();
    if (!c.killed_before_upgrade) as_the_version_before(out_);
    ASSERT_EQ(killed_run(c.plan), kKilled) << test::read_file(dir_ / "killed-console");
    if (c.killed_before_upgrade) as_the_version_before(out_);
    ASSERT_EQ(resume(), 0) << console();
    expect_same(split_logs(out_), want);
    EXPECT_TRUE(test::read_file(out_ / "vorpalog.state").starts_with("vorpalog state 3\n"));
  }
}

// The state file in `folder`, of a log never rotated, as the first version would have left it:
// the log known by its mark alone ("input"), no records.
void as_the_first_version(const fs::path& folder) {
  const std::string text = test::read_file(folder / "vorpalog.state");
  const std::size_t generation_at = text.find("\ngeneration r ") + 1;
  const std::size_t maximums_at = text.find("\nmaximums ") + 1;
  const std::size_t sum_at = text.find("\nsum ") + 1;
  ASSERT_EQ(text.find("\ngeneration ", generation_at), std::string::npos) << "one generation";
  std::istringstream words(text.substr(generation_at, maximums_at - generation_at));
  std::string word, position, head_bytes, head, tail;
  for (int i = 0; i < 5; ++i)
    words >> word;  // generation, its stage, device, inode, time
  words >> position >> head_bytes >> head >> tail;
  std::string state = "vorpalog state 1\ninput " + position + " " + head_bytes + " " + head + " " +
                      tail + "\n" + text.substr(maximums_at, sum_at - maximums_at);
  state += "sum " + journal_hex(hash_bytes(state)) + "\n";
  test::write_file(folder / "vorpalog.state", state);
}

// The first run after an upgrade from the first version is killed: its records were not appended
// after the first version's lines, where they would be read as that version's, and the next run
// writes no line twice.
TEST_F(JournalTest, ARunKilledAfterAnUpgradeFromTheFirstVersionIsMadeWhole) {
  const std::string log = log_of(6 << 20, false);
  test::write_file(log_, log.substr(0, log.find('\n', log.size() / 3) + 1));
  ASSERT_EQ(resume(), 0) << console();
  test::write_file(log_, log);
  const Files want = plain_run();
  as_the_first_version(out_);
  ASSERT_EQ(killed_run({5, 1000, false, "", 0}), kKilled)
      << test::read_file(dir_ / "killed-console");
  ASSERT_EQ(resume(), 0) << console();
  expect_same(split_logs(out_), want);
  EXPECT_TRUE(test::read_file(out_ / "vorpalog.state").starts_with("vorpalog state 3\n"));
}

TEST_F(JournalTest, ARunKilledInAWriteOutIsMadeWholeByTheNext) {
  const struct {
    const char* name;
    KillPlan plan;
    bool huge = false;
    // Between the kill and the next run: the split logs rotated, renamed away and begun anew.
    bool rotate = false;
  } cases[] = {
      {"before the first byte of a write", {3, 0, false, "", 0}},
      {"inside a line", {5, 1000, false, "", 0}},
      {"past a chunk's end", {4, KillPlan::kChunk, false, "", 0}},
      {"after the whole write", {6, KillPlan::kAll, false, "", 0}},
      {"on the second thread, inside a line", {2, 5001, true, "", 0}},
      {"on the second thread, past a chunk's end", {4, KillPlan::kChunk, true, "", 0}},
      {"inside the long line kept aside", {1, 1000, false, "", 'h'}, true},
      {"then the split logs rotated", {6, KillPlan::kAll, false, "", 0}, false, true},
      {"inside a line, then the split logs rotated", {7, 5000, false, "", 0}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    test::write_file(log_, log_of(6 << 20, c.huge));
    const Files want = plain_run();
    ASSERT_EQ(killed_run(c.plan), kKilled) << test::read_file(dir_ / "killed-console");
    if (c.rotate) {
      for (const auto& [name, contents] : split_logs(out_)) {
        fs::rename(out_ / name, out_ / (name + ".1"));
        test::write_file(out_ / name, "");
      }
    }
    ASSERT_EQ(resume(), 0) << console();
    expect_same(c.rotate ? rotated_and_new(out_) : split_logs(out_), want);
  }
}

// The numbered lines of the log, each counted wherever it is.
std::map<std::string, int> numbered_lines(const Files& files) {
  std::map<std::string, int> lines;
  for (const auto& [name, contents] : files) {
    for (std::size_t at = 0; at < contents.size();) {
      const std::size_t end = std::min(contents.find("\r\n", at), contents.size());
      const std::string line = contents.substr(at, end - at);
      if (line.find("] line ") != std::string::npos) ++lines[line];
      at = end + 2;
    }
  }
  return lines;
}

// Each line of the split logs, counted wherever it is.
std::map<std::string, int> lines_of(const Files& files) {
  std::map<std::string, int> lines;
  for (const auto& [name, contents] : files) {
    for (std::size_t at = 0; at < contents.size();) {
      const std::size_t end = std::min(contents.find("\r\n", at), contents.size());
      ++lines[contents.substr(at, end - at)];
      at = end + 2;
    }
  }
  return lines;
}

// A file that ends inside the killed run's last record where no kill could have torn its write:
// another writer's whole lines after a kill before the write (fewer bytes than the record's), or
// a write of the run's own torn on a line's end. Nothing is cut: the run writes those lines
// again and says they may be twice (status 1); every line is there, whole, the other writer's
// too.
TEST_F(JournalTest, AnEndNoKillCouldHaveTornIsNotCut) {
  const std::string other = "[7] another writer's line\r\n[7] and its second\r\n";
  const struct {
    const char* name;
    KillPlan plan;
  } cases[] = {
      {"another writer's lines after a kill before the write",
       {.kill_at = 3, .keep = 0, .other_lines = other}},
      {"a torn write on a line's end",
       {.kill_at = 2, .keep = 1, .behind = true, .on_line_end = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_folders();
    test::write_file(log_, log_of(6 << 20, false));
    const Files want = plain_run();
    ASSERT_EQ(killed_run(c.plan), kKilled) << test::read_file(dir_ / "killed-console");
    EXPECT_EQ(resume(), 1) << console();
    EXPECT_NE(console().find("some lines may be twice!"), std::string::npos) << console();

    const Files got = split_logs(out_);
    EXPECT_EQ(got.size(), want.size());
    std::map<std::string, int> known = lines_of(want);
    if (!c.plan.other_lines.empty()) {
      ++known["[7] another writer's line"];
      ++known["[7] and its second"];
      const auto has_other = [&](const auto& file) {
        const std::size_t at = file.second.find(other);
        return at != std::string::npos && (at == 0 || file.second.substr(at - 2, 2) == "\r\n");
      };
      EXPECT_EQ(std::count_if(got.begin(), got.end(), has_other), 1) << "the other lines lost";
    }
    const std::map<std::string, int> lines = lines_of(got);
    for (const auto& [line, count] : lines)
      EXPECT_TRUE(known.contains(line)) << "a line torn or glued: " << line.substr(0, 60);
    for (const auto& [line, count] : lines_of(want))
      EXPECT_TRUE(lines.contains(line)) << "a line lost: " << line.substr(0, 60);
  }
}

// A task log that fails in the killed run hands its lines to the main log: the next run, where
// it can be written, does not write them there again. One that cannot even be opened has its
// lines routed to the main log: the next run, where it opens, routes otherwise from there on, so
// it cannot skip the main log's lines any further, and says they may be twice; none is lost.
TEST_F(JournalTest, LinesOfAFailedTaskLogAreNotWrittenTwiceNorLost) {
  for (const bool unopenable : {false, true}) {
    SCOPED_TRACE(unopenable ? "cannot be opened" : "cannot be written");
    fresh_folders();
    test::write_file(log_, log_of(6 << 20, false, false));
    const Files want = plain_run();
    KillPlan plan{12, KillPlan::kAll, false, "", 0};
    if (unopenable) {
      fs::create_directory(out_ / "vorpac2.log");
    } else {
      plan.failing = "vorpac2.log";
    }
    ASSERT_EQ(killed_run(plan), kKilled);
    ASSERT_NE(test::read_file(out_ / "vorpam.log").find("[12] line "), std::string::npos)
        << "no line of client 2 went to the main log before the kill";
    fs::remove_all(out_ / "vorpac2.log");
    const int status = resume();
    const Files files = split_logs(out_);
    const std::map<std::string, int> got = numbered_lines(files);

    EXPECT_EQ(got.size(), numbered_lines(want).size()) << "lines lost";
    EXPECT_EQ(files.at("vorpac1.log"), want.at("vorpac1.log"));
    EXPECT_EQ(files.at("vorpac3.log"), want.at("vorpac3.log"));
    if (unopenable) {
      EXPECT_EQ(status, 1);
      EXPECT_NE(console().find("The lines a stopped run wrote for vorpam.log could not all be "
                               "found where it wrote them: some lines may be twice!"),
                std::string::npos)
          << console();
      continue;
    }
    EXPECT_EQ(status, 0) << console();
    for (const auto& [line, count] : got)
      EXPECT_EQ(count, 1) << line.substr(0, 40);
  }
}

// Whether the records of `state` take back a record of `file` made ahead in a group, and then
// give a record of its own to a write-out of that file that carries bytes of `foreign` too.
bool replaces_a_record_made_ahead(const std::string& state, const std::string& file,
                                  const std::string& foreign) {
  const DecodedState decoded = decode_state(state);
  std::string_view records = decoded.records;
  std::set<std::uint64_t> made_ahead;
  bool in_group = false;
  bool taken_back = false;
  std::size_t used = 0;
  while (const std::optional<JournalEntry> entry =
             read_journal_entry(records, decoded.records_sum, used)) {
    records.remove_prefix(used);
    if (entry->kind == 'G') in_group = true;
    if (entry->kind == 'x' && made_ahead.contains(entry->write.seq)) taken_back = true;
    if (entry->kind != 'w' || entry->write.file != file) continue;
    if (in_group) made_ahead.insert(entry->write.seq);
    const bool carries_foreign =
        std::any_of(entry->write.ranges.begin(), entry->write.ranges.end(),
                    [&](const JournalWrite::Range& range) { return range.dest == foreign; });
    if (taken_back && carries_foreign) return true;
  }
  return false;
}

// Over a thousand files, the fullest are written out together, the main log last, with their
// records made ahead. A task log among them whose write fails hands its lines to the main log,
// whose write-out then carries other bytes than its record made ahead says: it takes that back
// and makes its own. A run killed after it leaves the next one every line once.
TEST_F(JournalTest, ARecordMadeAheadThatNoLongerHoldsIsReplaced) {
  std::mt19937 random(5);
  std::string log;
  constexpr int kClients = 1000;
  for (int k = 1; k <= kClients; ++k)
    log += "[1] started client #" + std::to_string(k) + ", id=" + std::to_string(1000 + k) + "\n";
  for (int i = 0; log.size() < (32 << 20); ++i) {
    const unsigned roll = random() % 100;
    const int id = roll < 45 ? 1 : roll < 90 ? 1001 : 1001 + static_cast<int>(random() % kClients);
    log += "[" + std::to_string(id) + "] line " + std::to_string(i) + " " +
           std::string(random() % 80, '.') + "\n";
  }
  test::write_file(log_, log);
  const std::vector<std::string> maximums{std::to_string(kClients), "10"};
  const Files want = plain_run(maximums);
  // Client 1's writes fail from one where it is written out right before the main log, whose
  // write-out then carries its lines; found in what a run does, whatever its buffers hold.
  const std::vector<std::string> writes = writes_of({}, maximums);
  std::size_t first = 0;
  while (first + 1 < writes.size() &&
         !(writes[first] == "vorpac1.log" && writes[first + 1] == "vorpam.log")) {
    ++first;
  }
  ASSERT_LT(first + 1, writes.size()) << "client 1 is never written out right before the main log";
  KillPlan failing{0, KillPlan::kAll, false, "vorpac1.log", 0};
  failing.fail_after = static_cast<int>(first);
  const std::vector<std::string> failed = writes_of(failing, maximums);
  std::size_t calls = 0;  // of the main log's write-out that takes client 1's lines
  while (first + calls < failed.size() && failed[first + calls] == "vorpam.log")
    ++calls;
  // The main log's write-out is over more buffers than one call takes, and a write follows it.
  ASSERT_GE(calls, 2u);
  ASSERT_LT(first + calls, failed.size());
  const struct {
    const char* name;
    std::size_t kill_at;  // the write that the run is killed in, counted from the failing one
  } cases[] = {
      {"between the two calls of the main log's write-out", 1},
      {"after it", calls + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directory(out_);
    KillPlan plan = failing;
    plan.kill_at = static_cast<int>(first + c.kill_at);
    ASSERT_EQ(killed_run(plan, {}, maximums), kKilled) << test::read_file(dir_ / "killed-console");
    ASSERT_TRUE(replaces_a_record_made_ahead(test::read_file(out_ / "vorpalog.state"), "vorpam.log",
                                             "vorpac1.log"))
        << "the case was not made: the writes come otherwise";
    EXPECT_EQ(resume(maximums), 0) << console();
    // (A call header holds a short first line whole: such a line is there twice in any run.)
    const std::map<std::string, int> got = numbered_lines(split_logs(out_));
    const std::map<std::string, int> plain = numbered_lines(want);
    EXPECT_EQ(got.size(), plain.size()) << "lines lost";
    for (const auto& [line, count] : got)
      EXPECT_EQ(count, plain.contains(line) ? plain.at(line) : 0) << line.substr(0, 40);
  }
}

// A file that the records name and that is nowhere (removed since): its lines are written again,
// and the console says they may be twice.
TEST_F(JournalTest, AFileTheRecordsNameThatIsGoneIsSaid) {
  test::write_file(log_, log_of(6 << 20, false));
  const Files want = plain_run();
  ASSERT_EQ(killed_run({8, KillPlan::kAll, false, "", 0}), kKilled);
  ASSERT_TRUE(fs::exists(out_ / "vorpac1.log"));
  fs::remove(out_ / "vorpac1.log");
  EXPECT_EQ(resume(), 1);
  EXPECT_NE(console().find("The lines a stopped run wrote for vorpac1.log could not all be found "
                           "where it wrote them: some lines may be twice!"),
            std::string::npos)
      << console();
  expect_same(split_logs(out_), want);
}

// A follower that said lines may be twice, then stopped: its status is that of the doubt, not
// the signal's, which would read as a stop and nothing more.
TEST_F(JournalTest, AFollowerStoppedAfterItsDoubtSaysItByItsStatus) {
  enum class Doubt { none, file_gone, task_log_opens_now };
  for (const Doubt doubt : {Doubt::none, Doubt::file_gone, Doubt::task_log_opens_now}) {
    SCOPED_TRACE(doubt == Doubt::none        ? "nothing in doubt"
                 : doubt == Doubt::file_gone ? "a file the records name is gone"
                                             : "a task log the killed run could not open");
    fresh_folders();
    test::write_file(log_, log_of(6 << 20, false, false));
    // Said at the start, where the records are taken up, or while routing, where the task log
    // opens and its lines may be in the main log too.
    if (doubt == Doubt::task_log_opens_now) fs::create_directory(out_ / "vorpac2.log");
    ASSERT_EQ(killed_run({12, KillPlan::kAll, false, "", 0}), kKilled);
    if (doubt == Doubt::file_gone) fs::remove(out_ / "vorpac1.log");
    if (doubt == Doubt::task_log_opens_now) fs::remove(out_ / "vorpac2.log");
    const pid_t follower =
        test::start_tool(out_, dir_ / "console", {"--resume", "--follow", log_.string()}, {});
    const std::uint64_t size = fs::file_size(log_);
    EXPECT_TRUE(test::eventually([&] { return test::bytes_read(follower) >= size; },
                                 std::chrono::seconds(30)));
    if (doubt != Doubt::none) {
      EXPECT_TRUE(
          test::eventually([&] { return console().find("may be twice") != std::string::npos; },
                           std::chrono::seconds(30)))
          << console();
    }
    ::kill(follower, SIGTERM);
    EXPECT_EQ(test::shell_status(test::wait_or_kill(follower)),
              doubt == Doubt::none ? 128 + SIGTERM : 1)
        << console();
    EXPECT_EQ(console().find("may be twice") != std::string::npos, doubt != Doubt::none)
        << console();
  }
}

// Held up while its log was copied and truncated, and the new log written past where it was
// reading, a run has read bytes of the new log as the old one's: it takes its lines back out of
// the files and keeps its state, and the run after it reads the copy's rest and then the new log,
// as one plain run over both.
TEST_F(JournalTest, ARunHeldUpAcrossACopyAndTruncateTakesItsLinesBack) {
  // The new log is longer than the old one was: the run reads on in it.
  const std::string log = log_of(12 << 20, false);
  const std::size_t cut = log.find('\n', log.size() / 4) + 1;
  const std::size_t copied = log.find('\n', log.size() * 9 / 20) + 1;
  test::write_file(log_, log);
  plain_run();
  test::write_file(log_, log.substr(0, cut));
  ASSERT_EQ(resume(), 0) << console();
  const std::string state = test::read_file(out_ / "vorpalog.state");
  test::write_file(log_, log.substr(0, copied));
  const int status = killed_run(held_up_in(2), [&] {
    fs::copy_file(log_, dir_ / "vorpa.log.1");
    test::write_file(log_, log.substr(copied));
  });
  expect_changed_under_it_then_whole(status, state);
}

// Held up in the write-outs of its end, after its last read and before its state was taken of the
// log, while the log was copied and truncated and the new log written: past where it had read, the
// state would go on in the new log at the old one's position; short of it, no state can be taken.
// Either way the run finds the log changed under it, as above, and the next one reads the copy's
// rest and then the new log.
TEST_F(JournalTest, ARunHeldUpBeforeItsSaveAcrossACopyAndTruncateSavesNothing) {
  // No long line: every write-out waits for the end of the run.
  const std::string old = log_of(200 << 10, false, false);
  const std::size_t cut = old.find('\n', old.size() / 4) + 1;
  for (const std::size_t renewed_bytes : {std::size_t{300} << 10, std::size_t{20} << 10}) {
    SCOPED_TRACE(renewed_bytes);
    std::string renewed;
    for (int i = 0; renewed.size() < renewed_bytes; ++i)
      renewed += "[1" + std::to_string(1 + i % 3) + "] new line " + std::to_string(i) + "\n";
    fs::remove_all(out_);
    fs::remove_all(plain_);
    fs::remove(dir_ / "vorpa.log.1");
    fs::create_directory(out_);
    fs::create_directory(plain_);
    test::write_file(log_, old + renewed);
    plain_run();
    test::write_file(log_, old.substr(0, cut));
    ASSERT_EQ(resume(), 0) << console();
    const std::string state = test::read_file(out_ / "vorpalog.state");
    test::write_file(log_, old);
    const int status = killed_run(held_up_in(1), [&] {
      fs::copy_file(log_, dir_ / "vorpa.log.1");
      test::write_file(log_, renewed);
    });
    expect_changed_under_it_then_whole(status, state);
  }
}

// A first run saves the state it begins with, then reads: the log copied and truncated between
// the two (here while that state is synced) is read from its copy and then anew, as a run that
// goes on from any state reads it, not taken for the log the state was made of.
class RotatingAtTheFirstState final : public FileCalls {
 public:
  explicit RotatingAtTheFirstState(std::function<void()> rotate) : rotate_(std::move(rotate)) {}
  int sync(int fd, bool whole_file_system) override {
    if (rotate_ && name_of(fd).ends_with("vorpalog.state.new")) std::exchange(rotate_, {})();
    return FileCalls::sync(fd, whole_file_system);
  }

 private:
  static std::string name_of(int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  }
  std::function<void()> rotate_;
};

TEST_F(JournalTest, ALogCopiedAndTruncatedBeforeAFirstRunReadsIsReadFromItsCopy) {
  const std::string old = log_of(200 << 10, false, false);
  std::string renewed;
  for (int i = 0; renewed.size() < (20 << 10); ++i)
    renewed += "[1" + std::to_string(1 + i % 3) + "] new line " + std::to_string(i) + "\n";
  test::write_file(log_, old + renewed);
  plain_run();
  test::write_file(log_, old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int console =
        ::open((dir_ / "first-console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(console, STDOUT_FILENO);
    RotatingAtTheFirstState calls([&] {
      fs::copy_file(log_, dir_ / "vorpa.log.1");
      test::write_file(log_, renewed);  // truncated in place: the same file, other bytes
    });
    const std::string out = out_.string();
    const std::string log = log_.string();
    const std::vector<const char*> args{"-C", out.c_str(), "--resume", log.c_str()};
    ::_exit(run(args, calls));
  }
  const int status = test::shell_status(test::wait_or_kill(pid, std::chrono::seconds(120)));
  ASSERT_TRUE(fs::exists(dir_ / "vorpa.log.1")) << "the log was not rotated at the first state";
  EXPECT_EQ(status, 0) << test::read_file(dir_ / "first-console");
  expect_same(split_logs(out_), split_logs(plain_));
}

// Held up as above, then killed before its end, or, following, while it follows: whatever it wrote
// after it woke, its records claim no byte read from the new log at the old one's offsets, so the
// next run, reading the copy from the state's position, leaves out none of the copy's lines.
struct HeldUpThenKilled {
  const char* name;
  int kill_after_hold;  // in the write-outs after the one it was held up in
  bool follow;
};

class HeldUpRun : public JournalTest, public ::testing::WithParamInterface<HeldUpThenKilled> {};

TEST_P(HeldUpRun, IsKilledAndTheNextRunLosesNoLine) {
  const HeldUpThenKilled& held = GetParam();
  // Lines of one length: where the outputs of the two runs part, no line of the next run crosses
  // what the records claim, and nothing else shows it.
  const std::string log = even_log_of(12 << 20);
  const std::size_t cut = log.find('\n', log.size() / 4) + 1;
  const std::size_t copied = log.find('\n', log.size() * 9 / 20) + 1;
  test::write_file(log_, log);
  plain_run();
  test::write_file(log_, log.substr(0, cut));
  ASSERT_EQ(resume(), 0) << console();
  test::write_file(log_, log.substr(0, copied));
  KillPlan plan = held_up_in(2);
  plan.kill_after_hold = held.kill_after_hold;
  const int status = killed_run(
      plan,
      [&] {
        fs::copy_file(log_, dir_ / "vorpa.log.1");
        test::write_file(log_, log.substr(copied));
      },
      held.follow ? std::vector<std::string>{"--follow"} : std::vector<std::string>{});
  // Not following, it may come to its end first, and take its lines back.
  EXPECT_TRUE(status == kKilled || (!held.follow && status == 1)) << status;
  if (status == 1) {
    EXPECT_NE(test::read_file(dir_ / "killed-console").find("no longer begins as it did"),
              std::string::npos)
        << test::read_file(dir_ / "killed-console");
  }
  ASSERT_EQ(resume(), 0) << console();
  expect_same(split_logs(out_), split_logs(plain_));
}

constexpr HeldUpThenKilled kHeldUp[] = {
    {"SoonAfterItWakes", 3, false},
    {"AfterMoreWriteOuts", 8, false},
    {"Following", 8, true},
};

INSTANTIATE_TEST_SUITE_P(Journal, HeldUpRun, ::testing::ValuesIn(kHeldUp),
                         [](const ::testing::TestParamInfo<HeldUpThenKilled>& info) {
                           return std::string(info.param.name);
                         });

// A follower that finds its log renamed twice reads the generation between before the new log;
// the new log, seen with lines when it was reopened, is copied and truncated while that one is
// read (the run held up in a write-out meanwhile). The lines it was seen with are in the copy,
// which is read before what the log holds now, not lost for a log that began anew.
TEST_F(JournalTest, AFollowerReadsTheCopyOfANewLogTruncatedBeforeItsReadingBegan) {
  const std::string first = "[1] first a\n";
  const std::string between = even_log_of(12 << 20);
  const std::string seen = "[1] the new log's first line c\n";
  const std::string after = "[1] written after the copy d\n";
  test::write_file(log_, first + between + seen + after);
  plain_run();
  test::write_file(log_, first);
  // The first write-out of a client's log: one of the generation between.
  KillPlan plan = held_up_in(1);
  plan.held_in = "vorpac1.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int console =
        ::open((dir_ / "follow-console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(console, STDOUT_FILENO);
    KillingCalls calls(plan);
    const std::string out = out_.string();
    const std::string log = log_.string();
    const std::vector<const char*> args{"-C", out.c_str(), "--resume", "--follow", log.c_str()};
    ::_exit(run(args, calls));
  }
  const auto console = [&] { return test::read_file(dir_ / "follow-console"); };
  // A failed step leaves no follower behind.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) (void)test::wait_tool(pid);
    }
  } ender{pid};
  ASSERT_TRUE(test::eventually(
      [&] { return fs::exists(out_ / "vorpam.log") && fs::file_size(out_ / "vorpam.log") > 0; },
      std::chrono::seconds(10)));
  // Renamed twice while it could not look: the generation between, then the new log.
  ::kill(pid, SIGSTOP);
  const auto shift = [&] {
    for (int n = 3; n >= 1; --n) {
      const fs::path from = dir_ / ("vorpa.log." + std::to_string(n));
      if (fs::exists(from)) fs::rename(from, dir_ / ("vorpa.log." + std::to_string(n + 1)));
    }
  };
  shift();
  fs::rename(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, between);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  shift();
  fs::rename(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, seen);
  ::kill(pid, SIGCONT);
  pollfd held{held_[0], POLLIN, 0};
  ASSERT_EQ(::poll(&held, 1, 30000), 1) << console();
  char byte = 0;
  ASSERT_EQ(::read(held_[0], &byte, 1), 1);
  shift();
  fs::copy_file(log_, dir_ / "vorpa.log.1");
  test::write_file(log_, after);  // truncated in place, then written anew
  ASSERT_EQ(::write(go_on_[1], &byte, 1), 1);
  const std::string want = split_logs(plain_)["vorpam.log"];
  test::eventually([&] { return test::read_file(out_ / "vorpam.log").size() >= want.size(); },
                   std::chrono::seconds(20));
  ::kill(pid, SIGTERM);
  const int status = test::shell_status(test::wait_or_kill(pid, std::chrono::seconds(30)));
  ender.pid = -1;  // ended
  EXPECT_EQ(status, 128 + SIGTERM) << console();
  expect_same(split_logs(out_), split_logs(plain_));
}

// A long run over many files makes a record for every write-out of each: the journal is rewritten
// as it grows, and whenever the run is killed it is within its bound.
TEST_F(JournalTest, TheJournalStaysWithinItsBound) {
  constexpr int kTasks = 1000;
  std::string log;
  for (int task = 1; task <= kTasks; ++task)
    log += "[1] started client #" + std::to_string(task) + ", id=" + std::to_string(1000 + task) +
           "\n";
  std::mt19937 random(3);
  // Long enough, with a thousand files' buffers, for more write-outs than the bound holds records.
  for (int i = 0; log.size() < (128u << 20); ++i)
    log += "[" + std::to_string(1001 + random() % kTasks) + "] line " + std::to_string(i) +
           std::string(random() % 60, '.') + "\n";
  test::write_file(log_, log);
  const std::vector<std::string> maximums{std::to_string(kTasks), "10"};
  const Files want = plain_run(maximums);
  // Killed in its last write-out but one, whatever the number of them that its buffers make.
  const std::size_t writes = writes_of({}, maximums).size();
  ASSERT_GT(writes, 1u);
  ASSERT_EQ(killed_run({static_cast<int>(writes - 1), KillPlan::kAll, false, "", 0}, {}, maximums),
            kKilled);
  const DecodedState state = decode_state(test::read_file(out_ / "vorpalog.state"));
  ASSERT_EQ(state.problem, DecodedState::Problem::none);
  // Unrewritten, a record for each write-out would be past the bound.
  EXPECT_GT(writes * std::uint64_t{100}, max_journal_bytes(kTasks, 10));
  EXPECT_LE(state.records.size(), max_journal_bytes(kTasks, 10));
  ASSERT_EQ(resume(maximums), 0) << console();
  expect_same(split_logs(out_), want);
}

}  // namespace
}  // namespace vorpalog
