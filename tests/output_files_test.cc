#include "io/output/output_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "io/input/line_reader.h"
#include "io/state/journal.h"
#include "io/sys/unique_fd.h"
#include "io/sys/write_all.h"
#include "routing/hash.h"
#include "test_support.h"

namespace vorpalog {
namespace {

class OutputFilesTest : public ::testing::Test {
 protected:
  test::InTempDir dir_;
};

// What the records a file's write-outs make come to, which the run after a kill goes by: only
// whole puts among a killed run's bytes are left out, a put across their end writes the rest,
// and past a gap nothing more is known written until a state is saved.
TEST(OutputFile, KnowsWrittenOnlyWhatItsRecordsCarryInOrder) {
  OutputFile file("vorpac1.log", false);
  file.skip_first(10);
  EXPECT_TRUE(file.skip(4));
  EXPECT_FALSE(file.skip(7)) << "a put across the killed run's end";
  EXPECT_EQ(file.routed(), 4u) << "a put not left out is routed as any other";
  file.stop_skipping();
  EXPECT_FALSE(file.skipping());
  EXPECT_EQ(file.sent(), 4u);
  EXPECT_EQ(file.written(), 4u);

  file.route(20);
  file.recorded(12);
  EXPECT_EQ(file.written(), 12u);
  file.note_gap();
  file.recorded(24);
  EXPECT_EQ(file.sent(), 24u);
  EXPECT_EQ(file.written(), 12u) << "bytes after a gap are not known written";
  file.state_saved(24);
  EXPECT_FALSE(file.gap());
  EXPECT_EQ(file.written(), 24u);
  EXPECT_EQ(file.origin(), 24u);
  EXPECT_DEBUG_DEATH(file.recorded(20), "a record goes on from where the last left");
}

TEST_F(OutputFilesTest, DropsAFinalSubOfAnExistingFileOnce) {
  test::write_file("vorpam.log", "old\r\n\x1A");
  test::write_file("vorpac1.log",
                   "a\x1A"
                   "b");
  {
    OutputFiles files;
    const int main_log = files.open_main_log().value;
    const int task_log = files.open_task_log(TaskKind::Client, 1);
    ASSERT_GE(main_log, 0);
    ASSERT_GE(task_log, 0);
    files.append(task_log, "c", true);
    files.append(main_log, "new\x1A", false);  // the input ends inside this line
    files.close_all();
  }
  EXPECT_EQ(test::read_file("vorpam.log"), "old\r\nnew\x1A");
  EXPECT_EQ(test::read_file("vorpac1.log"),
            "a\x1A"
            "b\r\nc\r\n");
}

// The pieces of a line whose end never comes are dropped, those held in memory and those in the
// private file, and no write-out on the way lets any of them into the file; the whole lines
// around them stay.
TEST_F(OutputFilesTest, DropsAnUnfinishedLineHeldOrKept) {
  const std::string piece(256 * 1024 - 1, 'p');
  for (const int pieces : {2, 40}) {  // 40 pieces are more than memory holds: the rest are kept
    std::filesystem::remove("vorpac1.log");
    {
      OutputFiles files;
      ASSERT_TRUE(files.open_main_log().ok());
      const int task_log = files.open_task_log(TaskKind::Client, 1);
      files.append(task_log, "whole", true);
      for (int i = 0; i < pieces; ++i) {
        files.append(task_log, piece, false);
        if (i % 8 == 0) files.flush();  // as a pause of the input does
      }
      EXPECT_EQ(test::read_file("vorpac1.log"), "whole\r\n") << pieces;
      files.drop_unfinished_line();
      files.append(task_log, "next", true);
    }
    EXPECT_EQ(test::read_file("vorpac1.log"), "whole\r\nnext\r\n") << pieces;
  }
}

// The journal of a run, kept in memory.
class MemoryJournal : public JournalSink {
 public:
  Errno append(std::string_view record) override {
    records += record;
    return 0;
  }
  Errno rewrite(std::string_view all) override {
    records = all;
    return 0;
  }
  std::string records;
};

// A follower whose log was truncated while a long line waited reads the line again, whole, from
// the copy: the pieces it took back are routed once more. Its records claim them once, so the run
// after a kill leaves out the bytes that the killed run wrote and no more.
TEST_F(OutputFilesTest, ALineTakenBackAndRoutedAgainIsClaimedOnce) {
  constexpr std::uint64_t kSeed = 7;
  const std::string piece(256 * 1024 - 1, 'p');
  const auto route_line = [&](OutputFiles& files, int log) {
    files.append(log, piece, false);
    files.append(log, piece, false);
    files.append(log, "end", true);
  };
  MemoryJournal killed;
  {
    OutputFiles files;
    ASSERT_TRUE(files.resume_journal("", kSeed, killed).ok());
    ASSERT_TRUE(files.open_main_log().ok());
    const int task_log = files.open_task_log(TaskKind::Client, 1);
    files.append(task_log, "whole", true);
    files.append(task_log, piece, false);
    files.append(task_log, piece, false);
    files.flush();
    files.drop_unfinished_line();
    route_line(files, task_log);
    files.append(task_log, "after", true);
    files.flush();
  }  // killed here, before a state was saved
  const std::string written = "whole\r\n" + piece + piece + "end\r\nafter\r\n";
  ASSERT_EQ(test::read_file("vorpac1.log"), written);
  MemoryJournal next;
  OutputFiles files;
  const Result<std::vector<std::string>> doubtful =
      files.resume_journal(killed.records, kSeed, next);
  ASSERT_TRUE(doubtful.ok());
  EXPECT_TRUE(doubtful.value.empty());
  ASSERT_TRUE(files.open_main_log().ok());
  const int task_log = files.open_task_log(TaskKind::Client, 1);
  files.append(task_log, "whole", true);
  route_line(files, task_log);
  files.append(task_log, "after", true);
  files.append(task_log, "more", true);
  files.close_all();
  EXPECT_EQ(test::read_file("vorpac1.log"), written + "more\r\n");
}

TEST_F(OutputFilesTest, CannotOpenADirectory) {
  std::filesystem::create_directory("vorpas0.log");
  OutputFiles files;
  EXPECT_EQ(files.open_task_log(TaskKind::Server, 0), -1);
  EXPECT_GE(files.open_task_log(TaskKind::Server, 1), 0);
}

// More bytes than the buffer pool holds, spread over more files than may stay open: every file
// still receives its lines whole and in order.
TEST_F(OutputFilesTest, KeepsOrderThroughWriteOutsAndEvictions) {
  constexpr int kFiles = 40;
  std::vector<std::string> expected(kFiles);
  {
    const test::ResourceLimit few_files(RLIMIT_NOFILE, 16);  // leaves room for four task logs
    OutputFiles files;
    std::vector<int> logs;
    for (int slot = 0; slot < kFiles; ++slot) {
      logs.push_back(files.open_task_log(TaskKind::Client, slot));
      ASSERT_GE(logs.back(), 0) << slot;
    }
    const std::string filler(200, 'f');
    for (int i = 0; i < 100000; ++i) {
      const int slot = (i * 7) % kFiles;
      const std::string line = std::to_string(i) + filler;
      files.append(logs[slot], line, true);
      expected[slot] += line + "\r\n";
    }
    files.close_all();
  }
  for (int slot = 0; slot < kFiles; ++slot) {
    EXPECT_EQ(test::read_file("vorpac" + std::to_string(slot) + ".log"), expected[slot]) << slot;
  }
}

// Thousands of files make the buffers grow and their chunks shrink at a write-out; lines that
// straddle chunks of either size, and a long line taken back after the change, come out whole.
TEST_F(OutputFilesTest, KeepsEveryLineWhileTheBuffersReshapeForManyFiles) {
  constexpr int kFiles = 3000;
  std::vector<std::string> expected(kFiles);
  {
    OutputFiles files;
    std::vector<int> logs;
    const auto add_file = [&] {
      logs.push_back(files.open_task_log(TaskKind::Server, static_cast<int>(logs.size())));
      ASSERT_GE(logs.back(), 0);
    };
    add_file();
    const std::string filler(600, 'f');
    for (int i = 0; i < 60000; ++i) {
      if (logs.size() < kFiles) add_file();
      const int slot = (i * 7919) % static_cast<int>(logs.size());
      const std::string line = std::to_string(i) + filler.substr(0, i % 601);
      files.append(logs[slot], line, true);
      expected[slot] += line + "\r\n";
      if (i == 20000) files.flush();
    }
    files.append(logs[5], std::string(300000, 'u'), false);
    files.drop_unfinished_line();
    files.close_all();
    EXPECT_FALSE(files.any_failed());
  }
  for (int slot = 0; slot < kFiles; ++slot) {
    ASSERT_EQ(test::read_file("vorpas" + std::to_string(slot) + ".log"), expected[slot]) << slot;
  }
}

TEST_F(OutputFilesTest, AFailedWriteIsUndoneAndItsLinesMoveToTheMainLog) {
  const std::string old_task(90, 't');
  test::write_file("vorpac1.log", old_task);
  const test::ResourceLimit limit(RLIMIT_FSIZE, 100);
  OutputFiles files;
  const int main_log = files.open_main_log().value;
  const int task_log = files.open_task_log(TaskKind::Client, 1);
  files.append(main_log, "m1", true);
  files.append(task_log, "t1 crosses the limit", true);
  files.append(task_log, "t2", true);
  files.flush();
  EXPECT_EQ(test::read_file("vorpac1.log"), old_task);  // the 10 bytes that fitted are gone
  ASSERT_TRUE(files.has_new_failures());
  const auto failures = files.take_new_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "vorpac1.log");
  EXPECT_EQ(failures[0].error, EFBIG);

  // Later lines of the failed log go to the main log without trying the file again.
  files.append(task_log, "t3", true);
  files.flush();
  EXPECT_EQ(test::read_file("vorpam.log"), "m1\r\nt1 crosses the limit\r\nt2\r\nt3\r\n");
  EXPECT_FALSE(files.has_new_failures());

  // The main log's own failed write is undone and lost; it is reported once, however often
  // it fails, and a write that fits still goes through.
  const std::string before = test::read_file("vorpam.log");
  files.append(main_log, std::string(80, 'x'), true);
  files.flush();
  files.append(main_log, std::string(80, 'y'), true);
  files.flush();
  files.append(main_log, "fits", true);
  files.close_all();
  EXPECT_EQ(test::read_file("vorpam.log"), before + "fits\r\n");
  const auto main_failures = files.take_new_failures();
  ASSERT_EQ(main_failures.size(), 1u);
  EXPECT_EQ(main_failures[0].name, "vorpam.log");
  EXPECT_TRUE(files.any_failed());
}

// Megabytes of lines go out while more come in, so the writes run on the second thread; one of
// them fails there. The failure must end as it does in a plain write-out: the task log cut back
// and reported once, its lines in the main log, every other file complete.
TEST_F(OutputFilesTest, AWriteThatFailsBehindTheRoutingIsHandledAsAnyOther) {
  constexpr rlim_t kLimit = 16 << 20;
  const std::string old_task(kLimit - 100, 't');
  test::write_file("vorpac1.log", old_task);
  std::string main_expected, moved, other_expected;
  {
    const test::ResourceLimit limit(RLIMIT_FSIZE, kLimit);
    OutputFiles files;
    const int main_log = files.open_main_log().value;
    const int failing = files.open_task_log(TaskKind::Client, 1);
    const int other = files.open_task_log(TaskKind::Client, 2);
    for (int i = 0; i < 60000; ++i) {
      const std::string line = std::to_string(i) + std::string(150, 'x');
      const int to = i % 3 == 0 ? main_log : i % 3 == 1 ? failing : other;
      files.append(to, line, true);
      (to == main_log ? main_expected : to == failing ? moved : other_expected) += line + "\r\n";
    }
    files.close_all();
    const auto failures = files.take_new_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].name, "vorpac1.log");
    EXPECT_EQ(failures[0].error, EFBIG);
  }
  EXPECT_EQ(test::read_file("vorpac1.log"), old_task);
  EXPECT_EQ(test::read_file("vorpac2.log"), other_expected);
  // The main log holds its own lines and the moved ones, each group in order.
  const std::string main_log = test::read_file("vorpam.log");
  ASSERT_EQ(main_log.size(), main_expected.size() + moved.size());
  std::string own, taken;
  for (std::size_t at = 0; at < main_log.size();) {
    const std::size_t end = main_log.find("\r\n", at) + 2;
    const std::string line = main_log.substr(at, end - at);
    (std::stoi(line) % 3 == 0 ? own : taken) += line;
    at = end;
  }
  EXPECT_EQ(own, main_expected);
  EXPECT_EQ(taken, moved);
}

// A line too long for the buffers whose start cannot be kept aside until its end comes (the
// file-size limit binds the run's private file too) is lost, as reported: its rest is dropped up
// to its end, and nothing of it reaches the file.
TEST_F(OutputFilesTest, ALongLineThatCannotBeKeptAsideIsLostWhole) {
  const test::ResourceLimit limit(RLIMIT_FSIZE, 100);
  OutputFiles files;
  const int main_log = files.open_main_log().value;
  files.append(main_log, "whole", true);
  files.flush();
  // Pieces beyond what memory holds go to the private file, which meets the limit.
  const std::string piece(LineReader::kBufferBytes - 1, 'p');
  for (std::size_t held = 0; held <= UnfinishedLine::kHeldBytes; held += piece.size())
    files.append(main_log, piece, false);
  files.flush();
  files.append(main_log, " rest of the lost line", true);
  files.append(main_log, "next", true);
  files.close_all();
  EXPECT_EQ(test::read_file("vorpam.log"), "whole\r\nnext\r\n");
  const auto failures = files.take_new_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind, FileFailure::Kind::line_lost);
  EXPECT_EQ(failures[0].error, EFBIG);
}

// The writes to one file fail part-way, as a disk that fills does: the first call takes
// `parts[0]` bytes, then `between` runs (another writer, which takes no lock), then the next call
// takes `parts[1]` bytes, and the one after fails.
class PartWay final : public FileCalls {
 public:
  ssize_t writev(int fd, const iovec* iov, int count) override {
    if (fd != watched || calls > 2) return ::writev(fd, iov, count);
    if (calls == 2) {
      ++calls;
      errno = ENOSPC;
      return -1;
    }
    if (calls == 1 && between) between();
    const iovec part{iov[0].iov_base, std::min(parts[calls++], iov[0].iov_len)};
    return ::writev(fd, &part, 1);
  }
  int watched = -1;
  int calls = 0;
  std::size_t parts[2] = {5, 4};
  std::function<void()> between;
};

// Where a failed write cannot be undone, as another writer appended after its first part, the
// other writer's bytes stay, the console hears that the file holds a piece of a line, and the
// run's next bytes there start on a line of their own.
TEST_F(OutputFilesTest, AWriteThatCannotBeUndoneLeavesOthersBytesAndSaysSo) {
  test::write_file("vorpam.log", "old\r\n");
  PartWay calls;
  calls.between = [] {
    const UniqueFd other(::open("vorpam.log", O_WRONLY | O_APPEND));
    ASSERT_EQ(write_all(other.get(), "other\r\n", 7), 0);
  };
  OutputFiles files({}, calls);
  const int main_log = files.open_main_log().value;
  calls.watched = test::descriptor_of("vorpam.log");
  files.append(main_log, "lost line", true);
  files.flush();
  EXPECT_EQ(test::read_file("vorpam.log"), "old\r\nlost other\r\nline");
  files.append(main_log, "next", true);
  files.close_all();
  EXPECT_EQ(test::read_file("vorpam.log"), "old\r\nlost other\r\nline\r\nnext\r\n");
  const auto failures = files.take_new_failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].kind, FileFailure::Kind::write);
  EXPECT_EQ(failures[1].kind, FileFailure::Kind::piece_left);
  EXPECT_EQ(failures[1].name, "vorpam.log");
}

// The lines such a write took whole stay in the task log, in their place: the main log takes only
// the rest, and holds none of them a second time.
TEST_F(OutputFilesTest, LinesAWriteThatCannotBeUndoneTookWholeStayInTheirFile) {
  PartWay calls;
  calls.parts[1] = 1;
  calls.between = [] {
    const UniqueFd other(::open("vorpac1.log", O_WRONLY | O_APPEND));
    ASSERT_EQ(write_all(other.get(), "other\r\n", 7), 0);
  };
  OutputFiles files({}, calls);
  const int main_log = files.open_main_log().value;
  const int task_log = files.open_task_log(TaskKind::Client, 1);
  calls.watched = test::descriptor_of("vorpac1.log");
  files.append(task_log, "l1", true);
  files.append(task_log, "l2", true);
  files.append(main_log, "m", true);
  files.close_all();
  EXPECT_EQ(test::read_file("vorpac1.log"), "l1\r\nlother\r\n2");
  EXPECT_EQ(test::read_file("vorpam.log"), "m\r\nl2\r\n");
  EXPECT_EQ(files.lines_moved_to_main_log(), 1u);
}

// A stream that took part of a failed write, such as a FIFO whose reader keeps it, cannot be
// looked at: the next bytes the main log, which is tried again, sends it start on a line of their
// own.
TEST_F(OutputFilesTest, AStreamLeftInsideALineGetsALineBreakFirst) {
  ASSERT_EQ(::mkfifo("vorpam.log", 0600), 0);
  const UniqueFd reader(::open("vorpam.log", O_RDONLY | O_NONBLOCK));
  PartWay calls;
  calls.parts[1] = 0;
  OutputFiles files({}, calls);
  const int main_log = files.open_main_log().value;
  struct stat fifo {};
  ASSERT_EQ(::fstat(reader.get(), &fifo), 0);
  for (int fd = reader.get() + 1; fd < 64 && calls.watched < 0; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == fifo.st_ino) calls.watched = fd;  // the writer's
  }
  files.append(main_log, "lost line", true);
  files.flush();
  calls.watched = -1;
  files.append(main_log, "next", true);
  files.close_all();
  char bytes[64] = {};
  const ssize_t got = ::read(reader.get(), bytes, sizeof bytes);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(got, 0))),
            "lost \r\nnext\r\n");
}

// The same on the second thread: its first write takes a whole line and two bytes more, another
// writer appends, the next call fails. The line taken whole is not written again, here or there.
class PartWayBehind final : public FileCalls {
 public:
  ssize_t writev(int fd, const iovec* iov, int count) override {
    if (std::this_thread::get_id() == routing_ || calls_ > 1) return ::writev(fd, iov, count);
    if (calls_++ == 1) {
      errno = ENOSPC;
      return -1;
    }
    const std::string_view first(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
    const iovec part{iov[0].iov_base, first.find('\n') + 3};
    const ssize_t written = ::writev(fd, &part, 1);
    const UniqueFd other(
        ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND));
    EXPECT_EQ(write_all(other.get(), "other\r\n", 7), 0);
    return written;
  }

 private:
  std::thread::id routing_ = std::this_thread::get_id();
  int calls_ = 0;
};

TEST_F(OutputFilesTest, LinesAWriteBehindTookWholeAreNotWrittenAgain) {
  PartWayBehind calls;
  std::string expected;
  {
    OutputFiles files({}, calls);
    const int main_log = files.open_main_log().value;
    files.append(main_log, "first", true);
    files.flush();  // its end is known: it may go behind
    for (int i = 0; i < 3000; ++i)
      files.append(main_log, "L" + std::to_string(i) + " " + std::string(1000, 'x'), true);
    files.close_all();
    const auto failures = files.take_new_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, FileFailure::Kind::piece_left);
  }
  const std::string main_log = test::read_file("vorpam.log");
  EXPECT_EQ(main_log.find("L0 "), main_log.rfind("L0 "));
  EXPECT_NE(main_log.find("L2999 "), std::string::npos);
}

// A request to reopen, seen at the next write-out, whether that is a flush here or one that
// would go behind the routing: every line appended after it goes to the file of the name, none
// to the file renamed away, and the renamed file keeps all that came before.
TEST_F(OutputFilesTest, ARequestToReopenSendsTheNextWriteOutToTheFileOfTheName) {
  volatile std::sig_atomic_t requests = 0;
  std::vector<std::string> before(3), after(3);
  {
    OutputFiles files;
    files.reopen_when_asked(&requests);
    std::vector<int> logs;
    for (int slot = 0; slot < 3; ++slot)
      logs.push_back(files.open_task_log(TaskKind::Client, slot));
    for (int i = 0; i < 300; ++i) {
      const std::string line = "before " + std::to_string(i);
      files.append(logs[i % 3], line, true);
      before[i % 3] += line + "\r\n";
    }
    files.flush();  // their ends are known: the next write-out may go behind
    for (int slot = 0; slot < 3; ++slot) {
      const std::string name = "vorpac" + std::to_string(slot) + ".log";
      ASSERT_EQ(::rename(name.c_str(), (name + ".1").c_str()), 0);
    }
    requests = requests + 1;
    for (int i = 0; i < 60000; ++i) {  // more than the buffers hold
      const std::string line = "after " + std::to_string(i) + std::string(200, 'a');
      files.append(logs[i % 3], line, true);
      after[i % 3] += line + "\r\n";
    }
    files.close_all();
    EXPECT_FALSE(files.any_failed());
  }
  for (int slot = 0; slot < 3; ++slot) {
    const std::string name = "vorpac" + std::to_string(slot) + ".log";
    EXPECT_EQ(test::read_file(name + ".1"), before[slot]) << slot;
    EXPECT_EQ(test::read_file(name), after[slot]) << slot;
  }
}

// A run's bytes are taken back only out of the file it began to write them in: after the name
// was renamed away and opened anew, the new file holds none of them at those offsets, and is
// neither cut nor stretched; that the lines may be twice is said.
TEST_F(OutputFilesTest, TakesBackNothingOutOfAFileItsNameLedToLater) {
  test::write_file("vorpac1.log", "an earlier run's line\r\n");
  OutputFiles files;
  const int log = files.open_task_log(TaskKind::Client, 1);
  files.append(log, "a", true);
  files.flush();
  ASSERT_EQ(::rename("vorpac1.log", "vorpac1.log.1"), 0);
  ASSERT_EQ(files.reopen_by_name(true), 1u);
  files.append(log, "b", true);
  files.flush();
  files.take_back();
  EXPECT_EQ(test::read_file("vorpac1.log"), "b\r\n");
  EXPECT_EQ(test::read_file("vorpac1.log.1"), "an earlier run's line\r\na\r\n");
  const std::vector<FileFailure> failures = files.take_new_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind, FileFailure::Kind::kept);
  files.close_all();
}

// A request to open the names anew that comes after the last write-out (a SIGHUP after a
// rotation) waits for the next one: a take-back meanwhile cuts its bytes out of the file it
// wrote them in, not out of a new one of the name, which holds none of them.
TEST_F(OutputFilesTest, ARequestToReopenWaitsForTheWriteOutNotTheTakeBack) {
  test::write_file("vorpac1.log", "an earlier run's line\r\n");
  volatile std::sig_atomic_t requests = 0;
  OutputFiles files;
  files.reopen_when_asked(&requests);
  const int log = files.open_task_log(TaskKind::Client, 1);
  files.append(log, "a", true);
  files.flush();
  ASSERT_EQ(::rename("vorpac1.log", "vorpac1.log.1"), 0);
  requests = requests + 1;
  files.take_back();
  EXPECT_EQ(test::read_file("vorpac1.log.1"), "an earlier run's line\r\n");
  EXPECT_TRUE(files.take_new_failures().empty());
  EXPECT_FALSE(std::filesystem::exists("vorpac1.log"));
  files.close_all();
}

// A task log whose descriptor was given back cannot be opened again: its waiting lines are not
// lost but go to the main log.
TEST_F(OutputFilesTest, ATaskLogThatCannotBeReopenedHandsItsLinesOn) {
  {
    const test::ResourceLimit few_files(RLIMIT_NOFILE, 16);  // leaves room for four task logs
    OutputFiles files;
    ASSERT_TRUE(files.open_main_log().ok());
    const int first = files.open_task_log(TaskKind::Server, 0);
    files.append(first, "waiting", true);
    for (int slot = 1; slot <= 4; ++slot)
      files.open_task_log(TaskKind::Server, slot);  // the first one's descriptor goes
    std::filesystem::remove("vorpas0.log");
    std::filesystem::create_directory("vorpas0.log");
    files.close_all();
    const auto failures = files.take_new_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].name, "vorpas0.log");
    EXPECT_EQ(failures[0].error, EISDIR);
  }
  EXPECT_EQ(test::read_file("vorpam.log"), "waiting\r\n");
}

// The journal's records as a resumable run appends them.
class RecordedSink final : public MemoryJournal {
 public:
  // The files that the write records name, in order, but for those taken back.
  std::vector<FileIdentity> written_files() const {
    std::vector<JournalWrite> writes;
    std::string_view rest = records;
    std::size_t used = 0;
    while (const std::optional<JournalEntry> entry = read_journal_entry(rest, 7, used)) {
      if (entry->kind == 'w') writes.push_back(entry->write);
      if (entry->kind == 'x') {
        std::erase_if(writes,
                      [&](const JournalWrite& write) { return write.seq == entry->write.seq; });
      }
      rest.remove_prefix(used);
    }
    std::vector<FileIdentity> files;
    for (const JournalWrite& write : writes)
      files.push_back(write.identity);
    return files;
  }
};

// A journal kept in memory that counts its appends: the system calls the records cost.
struct CountedSink final : MemoryJournal {
  Errno append(std::string_view record) override {
    ++appends;
    return MemoryJournal::append(record);
  }
  std::size_t appends = 0;
};

FileIdentity identity_of(const char* name) {
  struct stat st {};
  EXPECT_EQ(::stat(name, &st), 0) << name;
  return {st.st_dev, st.st_ino};
}

// A task log whose descriptor was given back is opened again by its name, which may lead to
// another file by then (the old one moved aside): the record of the write-out names the file its
// bytes go into, where the next run looks for them (and would cut a torn end off), not the old.
TEST_F(OutputFilesTest, ARecordNamesTheFileAReopenedDescriptorWritesTo) {
  const test::ResourceLimit few_files(RLIMIT_NOFILE, 16);  // leaves room for four task logs
  RecordedSink sink;
  OutputFiles files;
  ASSERT_TRUE(files.resume_journal("", 7, sink).ok());
  ASSERT_TRUE(files.open_main_log().ok());
  const int log = files.open_task_log(TaskKind::Server, 0);
  files.append(log, "first", true);
  files.flush();
  const FileIdentity old_file = identity_of("vorpas0.log");
  for (int slot = 1; slot <= 4; ++slot)
    files.open_task_log(TaskKind::Server, slot);  // the first one's descriptor goes
  std::filesystem::rename("vorpas0.log", "vorpas0.log.1");
  files.append(log, "second", true);
  files.flush();
  const FileIdentity new_file = identity_of("vorpas0.log");
  ASSERT_EQ(test::read_file("vorpas0.log"), "second\r\n") << "written through a new descriptor";
  EXPECT_EQ(sink.written_files(), (std::vector<FileIdentity>{old_file, new_file}));
  files.close_all();
}

// Files written one after the other share a write of their records, made ahead: a flush of many
// files does not add a system call to every write-out.
TEST_F(OutputFilesTest, AFlushOfManyFilesSharesItsRecordWrites) {
  constexpr int kFiles = 300;
  CountedSink sink;
  OutputFiles files;
  ASSERT_TRUE(files.resume_journal("", 7, sink).ok());
  ASSERT_TRUE(files.open_main_log().ok());
  std::vector<int> logs;
  for (int slot = 0; slot < kFiles; ++slot)
    logs.push_back(files.open_task_log(TaskKind::Client, slot));
  // The first write-out of each looks at where its file ends, under the lock, for its record.
  for (const int log : logs)
    files.append(log, "first", true);
  files.flush();
  const std::size_t before = sink.appends;
  for (const int log : logs)
    files.append(log, "second", true);
  files.flush();
  EXPECT_LT(sink.appends - before, std::size_t{kFiles / 10});
  files.close_all();
  EXPECT_EQ(test::read_file("vorpac7.log"), "first\r\nsecond\r\n");
}

// The first write-outs of files the run created share their record writes too, made ahead at
// the files' start; a file that held bytes when it was opened (another writer's lines, or bytes
// left inside a line, or written by another after the run found it empty) still has the record
// of where its bytes went, made under the lock.
TEST_F(OutputFilesTest, FirstWriteOutsShareRecordWritesAndNameWhereTheirBytesWent) {
  constexpr int kFiles = 300;
  test::write_file("vorpac1.log", "old\r\n");
  test::write_file("vorpac2.log", "old");
  CountedSink sink;
  OutputFiles files;
  ASSERT_TRUE(files.resume_journal("", 7, sink).ok());
  ASSERT_TRUE(files.open_main_log().ok());
  std::vector<int> logs;
  for (int slot = 0; slot < kFiles; ++slot)
    logs.push_back(files.open_task_log(TaskKind::Client, slot));
  {  // another writer, after the run found the file empty
    const UniqueFd other(::open("vorpac3.log", O_WRONLY | O_APPEND));
    ASSERT_EQ(write_all(other.get(), "other\r\n", 7), 0);
  }
  for (const int log : logs)
    files.append(log, "first", true);
  files.flush();
  EXPECT_LT(sink.appends, std::size_t{kFiles / 10});
  EXPECT_EQ(test::read_file("vorpac3.log"), "other\r\nfirst\r\n");
  files.close_all();
  ASSERT_EQ(test::read_file("vorpac2.log"), "old\r\nfirst\r\n");
  std::map<std::uint64_t, JournalWrite> standing;
  std::string_view rest = sink.records;
  std::size_t used = 0;
  while (const std::optional<JournalEntry> entry = read_journal_entry(rest, 7, used)) {
    if (entry->kind == 'w') standing[entry->write.seq] = entry->write;
    if (entry->kind == 'x') standing.erase(entry->write.seq);
    rest.remove_prefix(used);
  }
  EXPECT_EQ(standing.size(), std::size_t{kFiles});
  for (const auto& [seq, write] : standing) {
    const std::string bytes = test::read_file(write.file);
    ASSERT_LE(write.offset + write.length, bytes.size()) << write.file;
    SampledHash hash(write.length);
    hash.add(std::string_view(bytes).substr(write.offset, write.length));
    EXPECT_EQ(hash.value(), write.hash) << write.file << " at " << write.offset;
  }
}

// A close can report a write the system deferred (a network file system, a failing disk). One
// that fails while a task log's descriptor is closed to make room fails that log: its waiting
// lines go to the main log, and the failure is reported.
class CloseFails final : public FileCalls {
 public:
  int close(int fd) override {
    const bool fails = fd == failing;
    const int closed = ::close(fd);  // the descriptor is gone either way, and its number free
    if (fails) failing = -1;
    if (!fails) return closed;
    errno = EIO;
    return -1;
  }
  int failing = -1;
};

TEST_F(OutputFilesTest, ATaskLogWhoseCloseFailsWhenItMakesRoomHandsItsLinesOn) {
  for (const bool inside_line : {false, true}) {
    SCOPED_TRACE(inside_line ? "inside a line" : "after a line");
    std::filesystem::remove("vorpam.log");
    std::filesystem::remove("vorpas0.log");
    const test::ResourceLimit few_files(RLIMIT_NOFILE, 16);  // leaves room for four task logs
    CloseFails calls;
    OutputFiles files({}, calls);
    const int main_log = files.open_main_log().value;
    const int first = files.open_task_log(TaskKind::Server, 0);
    files.append(first, "waiting", !inside_line);
    calls.failing = test::descriptor_of("vorpas0.log");
    for (int slot = 1; slot <= 4; ++slot)
      files.open_task_log(TaskKind::Server, slot);               // the first one's descriptor goes
    if (inside_line) files.append(first, " and its end", true);  // it follows its start
    files.append(main_log, "main", true);
    files.close_all();
    const auto failures = files.take_new_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].name, "vorpas0.log");
    EXPECT_EQ(failures[0].error, EIO);
    EXPECT_EQ(test::read_file("vorpas0.log"), "");
    EXPECT_EQ(test::read_file("vorpam.log"),
              inside_line ? "waiting and its end\r\nmain\r\n" : "main\r\nwaiting\r\n");
  }
}

// The close at the end of a run is the last word a network file system has on what was written:
// one that fails there, after the file's lines went out, fails the file, so the run cannot end
// with status 0 over bytes that may not be on disk.
TEST_F(OutputFilesTest, ACloseThatFailsAtTheEndFailsItsFile) {
  for (const char* failing : {"vorpam.log", "vorpas0.log"}) {
    SCOPED_TRACE(failing);
    std::filesystem::remove("vorpam.log");
    std::filesystem::remove("vorpas0.log");
    CloseFails calls;
    OutputFiles files({}, calls);
    const int main_log = files.open_main_log().value;
    const int task_log = files.open_task_log(TaskKind::Server, 0);
    files.append(task_log, "task", true);
    files.append(main_log, "main", true);
    files.flush();
    ASSERT_TRUE(files.take_new_failures().empty());
    calls.failing = test::descriptor_of(failing);
    files.close_all();
    const auto failures = files.take_new_failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].name, failing);
    EXPECT_EQ(failures[0].error, EIO);
    EXPECT_TRUE(files.any_failed());
  }
}

// Counts what is put on disk: the file systems synced whole, by device, and the files one by one.
class CountsSyncs final : public FileCalls {
 public:
  int sync(int fd, bool whole_file_system) override {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    if (whole_file_system) {
      file_systems.push_back(st.st_dev);
    } else {
      ++files;
      synced.push_back({st.st_dev, st.st_ino});
    }
    if (failing > 0) {
      --failing;
      errno = EIO;
      return -1;
    }
    return FileCalls::sync(fd, whole_file_system);
  }
  std::vector<dev_t> file_systems;
  int files = 0;
  std::vector<FileIdentity> synced;  // the files synced one by one
  int failing = 0;                   // the syncs still to fail
};

// A file whose sync failed is not on disk: the next sync, before the next save, tries it again.
TEST_F(OutputFilesTest, AFileWhoseSyncFailedIsSyncedAgainNextTime) {
  CountsSyncs calls;
  OutputFiles files({}, calls);
  files.append(files.open_main_log().value, "main", true);
  files.flush();
  calls.failing = 1;
  EXPECT_EQ(files.sync(), EIO);
  calls = {};
  EXPECT_EQ(files.sync(), 0);
  EXPECT_EQ(calls.files, 1) << "not synced again";
  files.close_all();
}

// A task log whose descriptor was closed to make room, and whose name was then renamed away by a
// rotation, holds bytes not yet on disk in the renamed file: the state that counts them is saved
// only once they are, though no descriptor of the run reaches that file any more, whether the
// sync comes first or a write-out to the new file of the name.
TEST_F(OutputFilesTest, ASyncReachesTheBytesOfAFileRenamedWhileItsDescriptorWasClosed) {
  const test::ResourceLimit few_files(RLIMIT_NOFILE, 16);  // leaves room for four task logs
  for (const bool written_again : {false, true}) {
    SCOPED_TRACE(written_again ? "a write-out to the new file first" : "the sync first");
    RecordedSink sink;
    CountsSyncs calls;
    {
      OutputFiles files({}, calls);
      ASSERT_TRUE(files.resume_journal("", 7, sink).ok());
      ASSERT_TRUE(files.open_main_log().ok());
      const int log = files.open_task_log(TaskKind::Server, 0);
      files.append(log, "first", true);
      files.flush();
      const FileIdentity renamed = identity_of("vorpas0.log");
      for (int slot = 1; slot <= 4; ++slot)
        files.open_task_log(TaskKind::Server, slot);  // the first one's descriptor goes
      std::filesystem::rename("vorpas0.log", "vorpas0.log.1");
      if (written_again) {
        files.append(log, "second", true);
        files.flush();
        ASSERT_EQ(test::read_file("vorpas0.log"), "second\r\n");
      }
      ASSERT_EQ(files.sync(), 0);
      EXPECT_TRUE(std::ranges::find(calls.synced, renamed) != calls.synced.end() ||
                  std::ranges::find(calls.file_systems, renamed.device) != calls.file_systems.end())
          << "the renamed file's bytes were left out of the sync";
      files.close_all();
    }
    for (const auto& entry : std::filesystem::directory_iterator("."))
      std::filesystem::remove(entry.path());
  }
}

// A task log may be a link to a file on another mount: its lines are on disk before the state
// that counts them is saved, whether the files are synced one by one or by file system.
TEST_F(OutputFilesTest, ASyncPutsEveryFileWrittenOnDiskWhateverFileSystemItIsOn) {
  struct stat here {};
  struct stat there {};
  ASSERT_EQ(::stat(".", &here), 0);
  std::string elsewhere = "/dev/shm/vorpalog-test-XXXXXX";
  if (::stat("/dev/shm", &there) != 0 || there.st_dev == here.st_dev ||
      ::mkdtemp(elsewhere.data()) == nullptr) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  const struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
  } removed{elsewhere};
  for (const int task_logs : {3, 80}) {
    SCOPED_TRACE(std::to_string(task_logs) + " task logs");
    const std::string linked = elsewhere + "/vorpac2.log";
    std::filesystem::create_symlink(linked, "vorpac2.log");
    CountsSyncs calls;
    {
      OutputFiles files({}, calls);
      files.append(files.open_main_log().value, "main", true);
      for (int slot = 0; slot < task_logs; ++slot)
        files.append(files.open_task_log(TaskKind::Client, slot), "line", true);
      files.flush();
      EXPECT_EQ(files.sync(), 0);
      if (task_logs > 64) {
        std::sort(calls.file_systems.begin(), calls.file_systems.end());
        std::vector<dev_t> both{here.st_dev, there.st_dev};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(calls.file_systems, both);
        EXPECT_EQ(calls.files, 0);
      } else {
        EXPECT_TRUE(calls.file_systems.empty());
        EXPECT_EQ(calls.files, task_logs + 1);
      }
      calls = {};
      EXPECT_EQ(files.sync(), 0);
      EXPECT_TRUE(calls.file_systems.empty() && calls.files == 0) << "synced twice";
      files.close_all();
    }
    EXPECT_EQ(test::read_file(linked), "line\r\n");
    for (const auto& entry : std::filesystem::directory_iterator("."))
      std::filesystem::remove(entry.path());
    std::filesystem::remove(linked);
  }
}
TEST_F(OutputFilesTest, WriteAllSkipsEmptyBuffers) {
  const int fd = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  char a[] = "ab", c[] = "c";
  iovec iov[] = {{nullptr, 0}, {a, 2}, {nullptr, 0}, {c, 1}, {nullptr, 0}};
  EXPECT_EQ(writev_all(fd, iov, 5).error, 0);
  EXPECT_EQ(write_all(fd, "", 0), 0);
  EXPECT_EQ(writev_all(fd, iov, 0).error, 0);
  EXPECT_EQ(write_all(-1, "x", 1), EBADF);
  ::close(fd);
  EXPECT_EQ(test::read_file("out"), "abc");
}

}  // namespace
}  // namespace vorpalog
