/*
 * Routes short logs through a LineRouter and compares the file contents, console text, counts or
 * state that result. Routing ties the parts together: feed() cuts a log into lines and hands them
 * to the router, which is built on a TaskRegistry and a MemoryOutput that the tests then read by
 * file name. Tests that need a line in pieces call route_line() directly, first piece first.
 * Registrations and the last id live on from line to line, so the order of lines matters, and each
 * table case starts with a new Routing.
 */
#include "routing/line_router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support.h"

namespace vorpalog {
namespace {

// Writes expectations with plain line feeds; the files hold CR LF.
std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Each line feed gets a CR, even one that has a CR already, so expectations that hold CR LF
    // must be joined outside this call.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One router with its own registry and output. The slot counts are upper bounds: the default 11
// admits task numbers 0 to 10, and 11 is refused with a console message.
struct Routing {
  explicit Routing(std::int64_t client_slots = 11, std::int64_t server_slots = 11)
      : tasks(client_slots, server_slots), router(tasks, out, out, out.main_log()) {}

  // Routes each line of `log`; a last line without a line feed goes without a line break.
  void feed(std::string_view log) {
    while (!log.empty()) {
      const std::size_t lf = log.find('\n');
      // Without a line feed, lf is npos: substr() then takes the whole rest, and removing
      // log.size() bytes ends the loop. An empty line is still routed, while an empty log routes
      // nothing.
      const bool line_break = lf != std::string_view::npos;
      router.route_line({log.substr(0, lf), line_break, false});
      log.remove_prefix(line_break ? lf + 1 : log.size());
    }
  }

  // Members are initialised in the order they are declared, so tasks and out must stand before
  // router, whose constructor takes them.
  TaskRegistry tasks;
  test::MemoryOutput out;
  LineRouter router;
};

// A line needs both "[" and "]"; one that lacks either does not reach even the main log.
TEST(LineRouter, DropsLinesWithoutBothBrackets) {
  Routing r;
  r.feed("no brackets\nonly [ open\nonly ] close\n[1] kept\n");
  EXPECT_EQ(r.out["vorpam.log"], crlf("[1] kept\n"));
}

TEST(LineRouter, WritesACallHeaderBeforeTheFirstLineOfARegisteredTask) {
  for (const auto& [phrase, file, word] :
       {std::tuple{"started client", "vorpac2.log", "Outgoing call"},
        std::tuple{"started server", "vorpas2.log", "Incoming call"}}) {
    Routing r;
    r.feed(std::string("[1] ") + phrase + " #2, id=41\n[41] 10:00 first line\n[41] second\n");
    // The expected text is written for a client, and the other header word is put over it. Offset
    // 20 is the CR LF of the empty line, 2 bytes, plus the 18 bytes "[41] 10:00 first l"; both
    // words are 13 bytes long.
    EXPECT_EQ(r.out[file], crlf("\n[41] 10:00 first lOutgoing call\n[41] 10:00 first line\n"
                                "[41] second\n")
                               .replace(20, 13, word));
    // No task holds id 1, so the registration line itself stays in the main log.
    EXPECT_EQ(r.out["vorpam.log"], crlf(std::string("[1] ") + phrase + " #2, id=41\n"));
  }
}

// The header repeats the first 18 bytes of the line, with the line break counted as one of them. A
// 17-byte line therefore still gives its break, and from 18 bytes on the header word follows the
// text directly.
TEST(LineRouter, HeaderOfAShortLineHoldsItsLineBreak) {
  const struct {
    std::string line;
    std::string header;  // what stands between the empty line and the header word
  } cases[] = {
      {"[5] hi", "[5] hi\r\n"},
      {"[5] 4567890123456", "[5] 4567890123456\r\n"},  // 17 bytes and the line break
      {"[5] 45678901234567", "[5] 45678901234567"},    // 18 bytes: the break is the 19th
      {"[5] 45678901234567890", "[5] 45678901234567"},
  };
  for (const auto& c : cases) {
    Routing r;
    r.feed("[1] started client #0, id=5\n" + c.line + "\n");
    // The expected header may already hold a CR LF, so the line ends are written out here instead
    // of going through crlf().
    EXPECT_EQ(r.out["vorpac0.log"], "\r\n" + c.header + "Outgoing call\r\n" + c.line + "\r\n");
  }
  Routing last;  // a last line without a line break has none to give
  last.feed("[1] started client #0, id=5\n[5] hi");
  EXPECT_EQ(last.out["vorpac0.log"], crlf("\n[5] hiOutgoing call\n") + "[5] hi");
}

// The phrase matches as "STARTED Client" too, but "ID=41" is not taken for "id=41". The slot
// number is checked even when no id follows, so "#99" alone brings the console message. Where a
// line holds both phrases, the client one counts.
TEST(LineRouter, ReadsRegistrationsOnlyAsTheirOwnLineSays) {
  const struct {
    const char* line;
    const char* file;  // the file that [41] lines then reach
    const char* console;
  } cases[] = {
      {"[1] started client#2, id=41", "vorpac2.log", ""},
      {"[1] started server #2, id=41", "vorpas2.log", ""},
      {"[1] started server#2, id=41", "vorpam.log", ""},  // the byte after the phrase is skipped
      {"[1] STARTED Client #2, id=41", "vorpac2.log", ""},
      {"[1] started client #2, ID=41", "vorpam.log", ""},
      {"[1] started client #2", "vorpam.log", ""},
      {"[1] started client #0, id=41", "vorpac0.log", ""},
      {"[1] started client #11, id=41", "vorpam.log", "\nTask 11 not supported, only tasks < 11!"},
      {"[1] started server #-1, id=41", "vorpam.log", "\nTask -1 not supported, only tasks < 11!"},
      {"[1] started client #99", "vorpam.log", "\nTask 99 not supported, only tasks < 11!"},
      {"[1] started server started client #3, id=41", "vorpac3.log", ""},
  };
  for (const auto& c : cases) {
    Routing r;
    r.feed("[1] started client #4, id=7\n[9] started server #5\n");  // nothing carries over
    r.feed(std::string(c.line) + "\n[41] line\n");
    EXPECT_NE(r.out[c.file].find("[41] line"), std::string::npos) << c.line;
    EXPECT_EQ(r.out.console, c.console) << c.line;
  }
}

// Client 2 registers without an id. Had it inherited id 7 from the line before, it would take the
// [7] line from client 4, because the lower slot wins; the ids 8 and 9 come with an unusable slot
// and must find no holder.
TEST(LineRouter, NothingCarriesOverFromAnEarlierRegistration) {
  Routing r;
  r.feed(
      "[1] started client #4, id=7\n[1] started client #2\n[1] started server #3, id=\n"
      "[1] started client #12, id=8\n[1] started client #, id=9\n[7] x\n[8] y\n[9] z\n");
  EXPECT_EQ(r.out.names(), (std::vector<std::string>{"vorpam.log", "vorpac4.log"}));
  EXPECT_EQ(r.out["vorpac4.log"], crlf("\n[7] x\nOutgoing call\n[7] x\n"));
}

// Where the lines of a log land: every file that receives anything, with all it receives.
TEST(LineRouter, SendsEachLineToTheLowestRegisteredHolderOfItsId) {
  // Clients rank before servers and low slots before high ones, whatever the order of
  // registration: with server 0, client 5 and client 3 all on id 41, client 3 gets the line. A
  // later registration can change the holder, so once client 2 moves to 42, server 1 gets the
  // lines of 41. A task registered again writes a new header before its next line, even if its id
  // stays the same.
  const struct {
    const char* rule;
    const char* log;
    std::map<std::string, std::string> files;  // line feeds stand for the files' CR LF
  } cases[] = {
      {"only registered slots claim lines",
       "[0] before any task\n[main] still id 0\n[1] started client #1, id=0\n[0] now client 1\n",
       {{"vorpam.log", "[0] before any task\n[main] still id 0\n[1] started client #1, id=0\n"},
        {"vorpac1.log", "\n[0] now client 1\nOutgoing call\n[0] now client 1\n"}}},
      {"bracket text without a number keeps the last id",
       "[1] started client #1, id=41\n[41] a\n[main] b\nx] [42] c\n[42] d\n",
       {{"vorpam.log", "[1] started client #1, id=41\n[42] d\n"},
        {"vorpac1.log", "\n[41] a\nOutgoing call\n[41] a\n[main] b\nx] [42] c\n"}}},
      {"each task's lines in its file, in order",
       "[1] started client #1, id=41\n[1] started client #2, id=42\n[41] a\n[42] b\n[41] c\n",
       {{"vorpam.log", "[1] started client #1, id=41\n[1] started client #2, id=42\n"},
        {"vorpac1.log", "\n[41] a\nOutgoing call\n[41] a\n[41] c\n"},
        {"vorpac2.log", "\n[42] b\nOutgoing call\n[42] b\n"}}},
      {"the lowest slot and clients win a shared id",
       "[1] started server #0, id=41\n[1] started client #5, id=41\n"
       "[1] started client #3, id=41\n[41] a\n",
       {{"vorpam.log",
         "[1] started server #0, id=41\n[1] started client #5, id=41\n"
         "[1] started client #3, id=41\n"},
        {"vorpac3.log", "\n[41] a\nOutgoing call\n[41] a\n"}}},
      {"a server keeps a shared id once the client moves on",
       "[1] started client #2, id=41\n[1] started server #1, id=41\n[41] a\n"
       "[1] started client #2, id=42\n[41] b\n",
       {{"vorpam.log",
         "[1] started client #2, id=41\n[1] started server #1, id=41\n"
         "[1] started client #2, id=42\n"},
        {"vorpac2.log", "\n[41] a\nOutgoing call\n[41] a\n"},
        {"vorpas1.log", "\n[41] b\nIncoming call\n[41] b\n"}}},
      {"re-registration moves a task",
       "[1] started client #2, id=41\n[41] a\n[1] started client #2, id=42\n[41] b\n[42] c\n",
       {{"vorpam.log", "[1] started client #2, id=41\n[1] started client #2, id=42\n[41] b\n"},
        {"vorpac2.log", "\n[41] a\nOutgoing call\n[41] a\n\n[42] c\nOutgoing call\n[42] c\n"}}},
      {"re-registered under the same id: a new header, same file",
       "[1] started client #2, id=41\n[41] a\n[1] started client #2, id=41\n[41] b\n",
       {{"vorpam.log", "[1] started client #2, id=41\n[1] started client #2, id=41\n"},
        {"vorpac2.log", "\n[41] a\nOutgoing call\n[41] a\n\n[41] b\nOutgoing call\n[41] b\n"}}},
      {"a lower slot taking an open id gets its own file",
       "[1] started client #3, id=43\n[43] a\n[1] started client #2, id=43\n[43] b\n",
       {{"vorpam.log", "[1] started client #3, id=43\n[1] started client #2, id=43\n"},
        {"vorpac3.log", "\n[43] a\nOutgoing call\n[43] a\n"},
        {"vorpac2.log", "\n[43] b\nOutgoing call\n[43] b\n"}}},
  };
  for (const auto& c : cases) {
    Routing r;
    r.feed(c.log);
    // The comparison runs both ways: this loop finds files that received something unexpected, the
    // next one finds expected files that were never written.
    for (const std::string& name : r.out.names()) {
      const auto expected = c.files.find(name);
      EXPECT_EQ(r.out[name], expected == c.files.end() ? "" : crlf(expected->second))
          << c.rule << ": " << name;
    }
    for (const auto& [name, contents] : c.files)
      EXPECT_EQ(r.out[name], crlf(contents)) << c.rule << ": " << name;
  }
}

TEST(LineRouter, UnopenableTaskLogsGiveTheirLinesToTheMainLog) {
  Routing r;
  r.out.unopenable = {"vorpac2.log"};
  r.feed(
      "[1] started client #1, id=41\n[1] started client #2, id=42\n"
      "[41] a\n[42] b\n[41] c\n[41] d\n[42] e\n[42] f\n");
  EXPECT_EQ(r.out["vorpac1.log"], crlf("\n[41] a\nOutgoing call\n[41] a\n[41] c\n[41] d\n"));
  EXPECT_EQ(r.out["vorpam.log"], crlf("[1] started client #1, id=41\n[1] started client #2, id=42\n"
                                      "[42] b\n[42] e\n[42] f\n"));
  // Three lines of id 42 are diverted, but there are only two messages: b and e each switch to the
  // task from 41 and try to open its file, while f follows e without a switch.
  EXPECT_EQ(r.out.console, "\nCannot write to vorpac2.log!\nCannot write to vorpac2.log!");

  // Lines diverted to the main log are not read for registrations.
  r.feed("[42] started client #3, id=43\n[43] i\n");
  // Client 3 has no file because its registration was not read, and a failed opening leaves no
  // name behind either, so vorpac2.log is absent.
  EXPECT_EQ(r.out.names(), (std::vector<std::string>{"vorpam.log", "vorpac1.log"}));

  // The next switch tries again; the header waits for the task's own file.
  r.out.unopenable.clear();
  r.feed("[41] g\n[42] h\n");
  EXPECT_EQ(r.out["vorpac2.log"], crlf("\n[42] h\nOutgoing call\n[42] h\n"));
  EXPECT_EQ(r.out.console, "\nCannot write to vorpac2.log!\nCannot write to vorpac2.log!");
}

// A registration counts only on a line whose id no task holds. Id 41 belongs to client 1, so its
// line sets up no server 2, and [50] goes to the main log.
TEST(LineRouter, LinesOfKnownTasksAreNotReadForRegistrations) {
  Routing r;
  r.feed("[1] started client #1, id=41\n[41] started server #2, id=50\n[50] x\n");
  EXPECT_EQ(r.out["vorpac1.log"],
            crlf("\n[41] started serveOutgoing call\n[41] started server #2, id=50\n"));
  EXPECT_EQ(r.out["vorpam.log"], crlf("[1] started client #1, id=41\n[50] x\n"));
}

TEST(LineRouter, SeesOnlyTheFirst4095BytesOfALine) {
  // With 4092 bytes of padding, the "]" of "[9]" is byte 4095 and that of "[41]" is byte 4096.
  const std::string pad(kReadLimit - 3, 'p');
  Routing r;
  r.feed("[1] started client #1, id=41\n");
  r.feed(pad + "[41]\n");  // its "]" is byte 4096: the line is dropped
  r.feed(pad + "[9]\n");   // its "]" is byte 4095: routed
  const std::string late_phrase = "[1]" + pad + " started client #2, id=9";  // from byte 4096
  r.feed(late_phrase + "\n[9] x\n");
  EXPECT_EQ(r.out["vorpac1.log"], "");
  // The limit bounds what is read for routing, not what is written: long lines arrive whole. The
  // last line reaches the main log because the late phrase registered no client 2 for id 9.
  EXPECT_EQ(r.out["vorpam.log"],
            crlf("[1] started client #1, id=41\n" + pad + "[9]\n" + late_phrase + "\n[9] x\n"));
}

// Only the first piece decides where a line goes. Later pieces are neither read for ids or
// registrations nor able to rescue a dropped line, even when they hold brackets of their own.
TEST(LineRouter, PiecesOfALongLineFollowTheirFirstPiece) {
  Routing r;
  r.feed("[1] started client #1, id=41\n");
  r.router.route_line({"[41] head", false, false});
  r.router.route_line({" [42] started client #2, id=42", false, true});
  r.router.route_line({" tail", true, true});
  r.router.route_line({"no brackets", false, false});
  r.router.route_line({"[41] dropped with its head", true, true});
  r.feed("[42] x\n");
  // The first piece came without a line break, so the header word follows its 9 bytes directly.
  EXPECT_EQ(r.out["vorpac1.log"],
            crlf("\n[41] headOutgoing call\n[41] head [42] started client #2, id=42 tail\n"));
  EXPECT_EQ(r.out["vorpam.log"], crlf("[1] started client #1, id=41\n[42] x\n"));
}

// While a line's end has not come, the state a later run goes on from is the one before that
// line, and taking the line back leaves the router as if only its end had been missing: routed
// again whole, it ends where a router that saw it whole in one go stands.
TEST(LineRouter, ALineWhoseEndHasNotComeLeavesTheStateBeforeIt) {
  // These lines leave client 1 as the current task with both headers already written, so a switch
  // to 42 or a new registration changes something that taking the line back has to undo.
  const std::string before_lines =
      "[1] started client #1, id=41\n[1] started client #2, id=42\n[41] a\n[42] b\n[41] c\n";
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"registers a new task", "[5] started client #3, id=5 and more"},
      {"registers a task anew", "[5] started client #2, id=9 and more"},
      {"switches the current task", "[42] d and more"},
      {"sets the id of lines without one", "[77] unclaimed and more"},
      {"announces an unsupported task", "[5] started server #40, id=5 and more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Routing cut;
    cut.feed(before_lines);
    const RouterState before = cut.router.state();
    // The last 4 bytes, "more", form the second piece, and it comes without a line break too, so
    // the line is still open when it is taken back.
    const std::size_t rest = c.line.size() - 4;  // its first piece holds all the router reads
    cut.router.route_line({c.line.substr(0, rest), false, false});
    cut.router.route_line({c.line.substr(rest), false, true});
    EXPECT_EQ(cut.router.state(), before);
    cut.router.take_back_line();
    EXPECT_EQ(cut.router.state(), before);
    cut.feed(c.line + "\n[5] after\n[42] after\n");

    // The reference router sees the same lines without the interruption. The two lines after the
    // tested one use its registrations and switch tasks, so a leftover of the line taken back can
    // show in the final state. Only the states are compared, not the files.
    Routing whole;
    whole.feed(before_lines + c.line + "\n[5] after\n[42] after\n");
    EXPECT_EQ(cut.router.state(), whole.router.state());
  }
}

TEST(LineRouter, ZeroBytesAreOrdinary) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the first zero, which a plain literal would lose on
  // conversion. The id ends at the zero byte: "4\0 1" reads as 4, so the [4] line belongs to
  // client 1.
  Routing r;
  r.feed("\0[1] started client #1, id=4\0 1\n[4]\0 a\0\n"s);
  EXPECT_EQ(r.out["vorpac1.log"], "\r\n[4]\0 a\0\r\nOutgoing call\r\n[4]\0 a\0\r\n"s);
}

// Each line is counted once, where it went, a long line's pieces with their first piece.
TEST(LineRouter, CountsWhereEveryLineWent) {
  Routing r;
  r.out.unopenable = {"vorpas0.log"};
  r.feed(
      "[1] started client #1, id=41\n[1] started client #2, id=42\n[1] started server #0, id=50\n"
      "[41] a\n[42] b\n[41] c\nno brackets\n[50] to the main log\n");
  r.router.route_line({"[42] head", false, false});
  r.router.route_line({" tail", true, true});
  r.router.route_line({"dropped head", false, false});
  r.router.route_line({" [41] dropped tail", true, true});
  const RouteCounts& counts = r.router.counts();
  // The task logs get a, b, c and the long line that starts with "[42] head". The main log gets
  // the three registrations and the [50] line, whose own file cannot be opened. Headers are not
  // counted.
  EXPECT_EQ(counts.to_task_logs, 4u);
  EXPECT_EQ(counts.to_main_log, 4u);
  EXPECT_EQ(counts.dropped, 2u);
  EXPECT_EQ(counts.lines(), 10u);
}

// With 2147483648 client slots the highest valid number is 2147483647, the largest 32-bit signed
// value. Negative numbers are refused whatever the bound, and with a count of 0 even server 0 is.
TEST(LineRouter, HugeSlotCountsCostNothing) {
  Routing r(INT64_C(2147483648), 0);
  r.feed(
      "[1] started client #2147483647, id=7\n[7] a\n[1] started client #-5, id=8\n"
      "[1] started server #0, id=9\n");
  EXPECT_EQ(r.out["vorpac2147483647.log"], crlf("\n[7] a\nOutgoing call\n[7] a\n"));
  EXPECT_EQ(r.out.console,
            "\nTask -5 not supported, only tasks < 2147483648!"
            "\nTask 0 not supported, only tasks < 0!");
}

}  // namespace
}  // namespace vorpalog
