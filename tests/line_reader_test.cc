#include "io/input/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "io/input/gzip_source.h"
#include "io/input/input.h"
#include "io/sys/unique_fd.h"
#include "test_support.h"

namespace vorpalog {
namespace {

constexpr std::size_t kCapacity = 4096;  // the smallest buffer the reader takes

using Pieces = std::vector<std::string>;

// Every line or piece the reader hands on until it stops, as one string: "+" before a
// continuation, "|" for a line break.
void read_on(LineReader& reader, Pieces& pieces) {
  for (LineView line; reader.next(line);) {
    std::string piece = line.continuation ? "+" : "";
    piece.append(line.text).append(line.line_break ? "|" : "");
    pieces.push_back(piece);
  }
  EXPECT_EQ(reader.error(), 0);
}

Pieces read_pieces(std::string_view bytes, InputSource source = {},
                   std::size_t capacity = kCapacity) {
  test::TempDir dir;
  test::write_file(dir / "in", bytes);
  UniqueFd fd(::open((dir / "in").c_str(), O_RDONLY));
  source.fd = fd.get();
  std::vector<char> buffer(capacity);
  LineReader reader(source, buffer);
  Pieces pieces;
  read_on(reader, pieces);
  return pieces;
}

TEST(LineReader, SplitsAtLineFeedsAndCrLf) {
  EXPECT_EQ(read_pieces("a\r\nb\nc"), (Pieces{"a|", "b|", "c"}));
  EXPECT_EQ(read_pieces("a\rb\r\r\n\n"), (Pieces{"a\rb\r|", "|"}));
  EXPECT_EQ(read_pieces("end\r"), (Pieces{"end\r"}));
  EXPECT_EQ(read_pieces(""), (Pieces{}));
  EXPECT_EQ(read_pieces(std::string("a\0b\n", 4)), (Pieces{std::string("a\0b|", 4)}));
}

// A CR LF whose CR is the last byte of one read and whose LF starts the next, and its
// neighbours one byte either side.
TEST(LineReader, JoinsCrLfAcrossReads) {
  for (const std::size_t cr_at : {kCapacity - 2, kCapacity - 1, kCapacity}) {
    const std::string first(100, 'a');
    const std::string second(cr_at - first.size() - 1, 'b');
    const Pieces pieces = read_pieces(first + "\n" + second + "\r\nlast\r\n");
    EXPECT_EQ(pieces, (Pieces{first + "|", second + "|", "last|"})) << cr_at;
  }
}

// Two files read as one input: the line the first ends inside goes on in the second, a CR LF
// split between them is one line break, and where whole lines end stays in the first file until
// a line ends in the second.
TEST(LineReader, GoesOnInTheNextFileAsOneInput) {
  const struct {
    std::string first;
    std::string second;
    Pieces pieces;
  } cases[] = {
      {"a\nhal", "f\nb\n", {"a|", "half|", "b|"}},
      {"a\r", "\nb\n", {"a|", "b|"}},
      {"a\n", "", {"a|"}},
      {std::string(kCapacity + 5, 'x'), "y\n", {std::string(kCapacity - 1, 'x'), "+xxxxxxy|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.substr(0, 8));
    test::TempDir dir;
    test::write_file(dir / "one", c.first);
    test::write_file(dir / "two", c.second);
    UniqueFd one(::open((dir / "one").c_str(), O_RDONLY));
    UniqueFd two(::open((dir / "two").c_str(), O_RDONLY));
    const auto waiting = [](int fd) {
      InputSource source{fd};
      source.unended_waits = true;
      return source;
    };
    std::vector<char> buffer(kCapacity);
    LineReader reader(waiting(one.get()), buffer);
    Pieces pieces;
    read_on(reader, pieces);
    const std::uint64_t whole = reader.whole_lines_end();
    reader.go_on_in(waiting(two.get()));
    EXPECT_TRUE(reader.whole_lines_in_previous());
    EXPECT_EQ(reader.whole_lines_end(), whole);
    read_on(reader, pieces);
    EXPECT_EQ(pieces, c.pieces);
    const std::size_t first_end = c.second.find('\n');
    if (first_end != std::string::npos) {
      EXPECT_FALSE(reader.whole_lines_in_previous());
      EXPECT_EQ(reader.whole_lines_end(), c.second.size());
    }
  }
}

// A 0x1A that ends the first of two files read as one input is not the input's last byte: it is
// read as in the two files concatenated, whether the first was followed without a limit or read
// to the size it had (a final 0x1A is left out of that size), wherever it falls against the
// buffer's end, and before a CR LF that the join splits. Only where the input ends for good is a
// final 0x1A left out.
TEST(LineReader, ASubThatEndsAFileTheInputGoesOnAfterIsAByte) {
  const std::string xs(kCapacity, 'x');
  const struct {
    std::string first;
    std::string second;
  } cases[] = {
      {"a\n\x1a", "b\n"},
      {"a\nhalf\x1a", "-way\nb\n"},
      {"a\x1a", "\r\nb\n"},
      {"a\x1a\r", "\nb\n"},
      {"a\x1a", "\x1a"},
      {"a\x1a", "b\x1a"},
      {"\x1a", "b"},
      {xs.substr(1) + "\x1a", "\r\nb\n"},  // the 0x1A as the buffer's last byte
      {xs + "\x1a", "b\n"},                // one past it
      {xs + "y\x1a", "b\n"},               // two past it
      {xs.substr(2) + "\x1a\r", "\nb\n"},  // the CR as the buffer's last byte
  };
  for (const bool limited : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(limited ? "limited, " : "followed, ") +
                   std::to_string(c.first.size()) + " + " + c.second);
      test::TempDir dir;
      test::write_file(dir / "one", c.first);
      test::write_file(dir / "two", c.second);
      test::write_file(dir / "both", c.first + c.second);
      UniqueFd one(::open((dir / "one").c_str(), O_RDONLY));
      UniqueFd two(::open((dir / "two").c_str(), O_RDONLY));
      UniqueFd both(::open((dir / "both").c_str(), O_RDONLY));
      InputSource first = limited ? file_source(one.get(), 0) : InputSource{one.get()};
      first.unended_waits = true;
      std::vector<char> buffer(kCapacity);
      LineReader reader(first, buffer);
      Pieces pieces;
      read_on(reader, pieces);
      reader.go_on_in(file_source(two.get(), 0));
      read_on(reader, pieces);
      LineReader whole(file_source(both.get(), 0), buffer);
      Pieces want;
      read_on(whole, want);
      EXPECT_EQ(pieces, want);
    }
  }
}

// A followed file whose last byte was a 0x1A grew: that byte was not its last after all.
TEST(LineReader, ASubThatEndedAFileThatGrewIsAByte) {
  test::TempDir dir;
  test::write_file(dir / "log", "a\nb\x1a");
  UniqueFd fd(::open((dir / "log").c_str(), O_RDONLY));
  InputSource source{fd.get()};
  source.unended_waits = true;
  std::vector<char> buffer(kCapacity);
  LineReader reader(source, buffer);
  Pieces pieces;
  read_on(reader, pieces);
  test::write_file(dir / "log", "a\nb\x1a\x1a\r");
  reader.go_on();
  read_on(reader, pieces);
  test::write_file(dir / "log", "a\nb\x1a\x1a\r\nc\n");
  reader.go_on();
  read_on(reader, pieces);
  EXPECT_EQ(pieces, (Pieces{"a|", "b\x1a\x1a|", "c|"}));
}

TEST(LineReader, HandsOnOverlongLinesInPieces) {
  const std::string line(kCapacity * 2 + 10, 'x');
  const std::string head(kCapacity - 1, 'x');
  EXPECT_EQ(read_pieces(line + "\r\nnext\n"),
            (Pieces{head, "+" + head, "+" + std::string(12, 'x') + "|", "next|"}));
  // The byte kept back at a piece's end is the CR of a CR LF.
  const std::string cr_at_end = std::string(kCapacity - 1, 'y') + "\r\n";
  EXPECT_EQ(read_pieces(cr_at_end), (Pieces{std::string(kCapacity - 1, 'y'), "+|"}));
}

TEST(LineReader, DropsOnlyAFinalSubWhenAsked) {
  const InputSource drop{-1, UINT64_MAX, true};
  EXPECT_EQ(read_pieces("a\r\n\x1A", drop), (Pieces{"a|"}));
  EXPECT_EQ(read_pieces("a\x1A", drop), (Pieces{"a"}));
  EXPECT_EQ(read_pieces("\x1A"
                        "a\n\x1A\x1A",
                        drop),
            (Pieces{"\x1A"
                    "a|",
                    "\x1A"}));
  EXPECT_EQ(read_pieces("a\r\n\x1A"), (Pieces{"a|", "\x1A"}));
  const std::string long_line(kCapacity * 2, 'z');
  const Pieces pieces = read_pieces(long_line + "\x1A", drop);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2], "+zz");
}

// The limit is the size the file had when it was opened; what lies beyond came while it was read.
// The line the limit cuts is read on to its end, or to the file's end; nothing after it is read.
TEST(LineReader, StopsAtTheLimitAfterTheLineItCuts) {
  EXPECT_EQ(read_pieces("abc\ndef\nghi\n", {-1, 6, false}), (Pieces{"abc|", "def|"}));
  EXPECT_EQ(read_pieces("abc\ndef\r\nghi\n", {-1, 7, false}), (Pieces{"abc|", "def|"}));
  EXPECT_EQ(read_pieces("abc\ndef\nghi\n", {-1, 4, false}), (Pieces{"abc|"}));
  EXPECT_EQ(read_pieces("abc\nde\x1A", {-1, 5, false}), (Pieces{"abc|", "de"}));
  EXPECT_EQ(read_pieces("abc\n", {-1, 0, false}), (Pieces{}));
  const std::string long_line(kCapacity * 2, 'z');
  EXPECT_EQ(read_pieces(long_line + "\nnext\n", {-1, 10, false}).size(), 3u);
}

// A file that ends before the size it had at its opening was cut while it was read: the lines
// before the cut are handed on, the one it cut is not, or only its first pieces, for the caller
// to take back.
TEST(LineReader, AFileThatShrankIsCutShort) {
  const std::string long_line(kCapacity * 2, 'z');
  const struct {
    std::string bytes;
    std::uint64_t size_at_open;
    Pieces pieces;  // a long line's first pieces are left out
    bool shrank;
    bool inside_line;
  } cases[] = {
      {"a\nb\npart", 100, {"a|", "b|"}, true, false},
      {"a\nb\n", 100, {"a|", "b|"}, true, false},
      {"", 1, {}, true, false},
      {"a\n" + long_line, 1 << 20, {"a|"}, true, true},
      {"a\nb\npart", 8, {"a|", "b|", "part"}, false, false},  // read to its size: whole
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "in", c.bytes);
    UniqueFd fd(::open((dir / "in").c_str(), O_RDONLY));
    std::vector<char> buffer(kCapacity);
    LineReader reader({fd.get(), c.size_at_open}, buffer);
    Pieces pieces;
    for (LineView line; reader.next(line);) {
      if (!line.line_break && line.text.size() == kCapacity - 1) continue;
      pieces.push_back(std::string(line.text) + (line.line_break ? "|" : ""));
    }
    EXPECT_EQ(pieces, c.pieces) << c.bytes.size();
    EXPECT_EQ(reader.shrank(), c.shrank) << c.bytes.size();
    EXPECT_EQ(reader.cut_short_inside_line(), c.inside_line) << c.bytes.size();
    EXPECT_EQ(reader.error(), 0);
    EXPECT_FALSE(reader.stopped());
  }
}

TEST(LineReader, ReportsAFailedRead) {
  std::vector<char> buffer(kCapacity);
  LineReader reader({-1, UINT64_MAX, false}, buffer);
  LineView line;
  EXPECT_FALSE(reader.next(line));
  EXPECT_EQ(reader.error(), EBADF);
  EXPECT_FALSE(reader.next(line));
}

// Asked to stop while the writer still holds the pipe open: the lines already read are handed
// on, the unfinished one is not, and no read waits for more.
TEST(LineReader, StopsReadingWhenAsked) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string_view bytes = "a\r\nb\npart";
  ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  volatile std::sig_atomic_t stop = 0;
  std::vector<char> buffer(kCapacity);
  LineReader reader({read_end.get(), UINT64_MAX, false, true, Stop{&stop}}, buffer);
  LineView line;
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line.text, "a");
  stop = SIGTERM;
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line.text, "b");
  EXPECT_FALSE(reader.next(line));
  EXPECT_EQ(reader.error(), 0);
  EXPECT_TRUE(reader.stopped());
  EXPECT_FALSE(reader.shrank());
}

// `bytes` as gzip writes them, in one member per part.
std::string gzipped(const std::vector<std::string>& parts) {
  std::string file;
  for (const std::string& part : parts) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(part.size() + part.size() / 100 + 1024, '\0');  // more than deflate needs
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uInt>(part.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    file.append(out.data(), out.size() - z.avail_out);
    deflateEnd(&z);
  }
  return file;
}

// A compressed generation is read as the bytes it holds, by the reader's own rules: a CR LF that
// two reads split, a long line in pieces, a final 0x1A; from a position, member after member. One
// cut short or damaged fails, as its lines would be lost.
// Reads of any size, from any position, hand on a file that only grows; once the file no longer
// holds what was read last where it was (truncated, and written anew past where the reading
// stood, the old first bytes first), the read is refused, and every read after it.
TEST(CheckedReads, HandOnAGrowingFileAndRefuseTheOneWrittenInItsPlace) {
  struct Case {
    const char* name;
    std::uint64_t from;
    std::vector<std::size_t> reads;
  };
  const Case cases[] = {
      {"from the start, small reads", 0, {1, 3, 100, 5000, 7}},
      {"from inside, large reads", 6000, {9000, 2}},
      {"from inside, reads smaller than what is compared", 5000, {10, 10, 4090, 20}},
  };
  std::string old_log;
  for (int i = 0; old_log.size() < 20000; ++i)
    old_log += "line " + std::to_string(i) + "\n";
  const std::string new_log = old_log.substr(0, 1000) + std::string(40000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "log", old_log);
    UniqueFd fd(::open((dir / "log").c_str(), O_RDONLY));
    ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(c.from), SEEK_SET), static_cast<off_t>(c.from));
    CheckedReads reads(fd.get(), c.from);
    std::string got;
    char buffer[10000];
    for (const std::size_t size : c.reads) {
      ASSERT_EQ(reads.read(buffer, size), static_cast<ssize_t>(size));
      got.append(buffer, size);
    }
    {
      std::ofstream grown(dir / "log", std::ios::binary | std::ios::app);
      grown << "more\n";
    }
    ASSERT_EQ(reads.read(buffer, 3), 3);
    got.append(buffer, 3);
    EXPECT_EQ(got, old_log.substr(c.from, got.size()));
    EXPECT_FALSE(reads.refused());
    test::write_file(dir / "log", new_log);
    EXPECT_EQ(reads.read(buffer, 100), 0);
    EXPECT_TRUE(reads.refused());
    EXPECT_EQ(reads.read(buffer, 100), 0);
  }
}

// Before its first read the reading has read nothing to compare, and from the start nothing
// comes before it: the file truncated and written anew then, beginning alike (the mailer's
// banner), is told by the bytes it held after the reading's start when the reading began. One
// that only grew, or lost a final 0x1A to a writer that appended, is read on.
TEST(CheckedReads, RefuseAFirstReadOfAFileWrittenAnewBeforeIt) {
  const std::string banner = "[1] Vorpa 0.9.3 started\n";
  std::string old_log = banner;
  for (int i = 0; old_log.size() < 20000; ++i)
    old_log += "old line " + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::string before;  // the file as the reading begins
    std::uint64_t from;
    std::string then;  // the file at the first read
    bool refused;
  } cases[] = {
      {"written anew, from the start", old_log, 0, banner + std::string(30000, 'n'), true},
      {"written anew, from just after the banner", old_log, banner.size(),
       banner + std::string(30000, 'n'), true},
      {"written anew, longer than what was compared", old_log.substr(0, 100), 0,
       banner + std::string(30000, 'n'), true},
      {"grown", old_log.substr(0, 100), 0, old_log, false},
      {"its final 0x1A taken off and appended to", banner + "\x1A", 0, old_log, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "log", c.before);
    UniqueFd fd(::open((dir / "log").c_str(), O_RDONLY));
    ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(c.from), SEEK_SET), static_cast<off_t>(c.from));
    CheckedReads reads(fd.get(), c.from);
    test::write_file(dir / "log", c.then);
    char buffer[8192];
    const ssize_t got = reads.read(buffer, sizeof buffer);
    EXPECT_EQ(reads.refused(), c.refused);
    if (c.refused) {
      EXPECT_EQ(got, 0);
    } else {
      ASSERT_GT(got, 0);
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
                c.then.substr(c.from, static_cast<std::size_t>(got)));
    }
  }
}

TEST(LineReader, ReadsAGzipFileAsItsBytes) {
  const std::string cr_at_edge = std::string(kCapacity - 1, 'c') + "\r\nnext\n";
  const std::string long_line = std::string(kCapacity * 2, 'l') + "\n";
  const struct {
    std::vector<std::string> parts;
    std::uint64_t from;
    Pieces pieces;
  } cases[] = {
      {{"a\r\nb\nlast\x1a"}, 0, {"a|", "b|", "last"}},
      {{cr_at_edge}, 0, {std::string(kCapacity - 1, 'c'), "+|", "next|"}},
      {{long_line},
       0,
       {std::string(kCapacity - 1, 'l'), "+" + std::string(kCapacity - 1, 'l'), "+ll|"}},
      {{"a\nb", "c\nd\n"}, 2, {"bc|", "d|"}},
      {{""}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts[0].substr(0, 8));
    test::TempDir dir;
    test::write_file(dir / "in.gz", gzipped(c.parts));
    UniqueFd fd(::open((dir / "in.gz").c_str(), O_RDONLY));
    ASSERT_TRUE(is_gzip(fd.get()));
    GzipSource gzip(fd.get());
    const std::optional<InputSource> source = gzip_source(gzip, fd.get(), c.from);
    ASSERT_TRUE(source);
    std::vector<char> buffer(kCapacity);
    LineReader reader(*source, buffer);
    Pieces pieces;
    for (LineView line; reader.next(line);) {
      std::string piece = line.continuation ? "+" : "";
      pieces.push_back(piece.append(line.text).append(line.line_break ? "|" : ""));
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(reader.error(), 0);
  }
  const std::string whole = gzipped({"a\nb\n" + std::string(100000, 'x') + "\n"});
  for (const std::string& bad :
       {whole.substr(0, whole.size() / 2), whole.substr(0, 20) + "garbage" + whole.substr(27)}) {
    test::TempDir dir;
    test::write_file(dir / "in.gz", bad);
    UniqueFd fd(::open((dir / "in.gz").c_str(), O_RDONLY));
    GzipSource gzip(fd.get());
    std::vector<char> buffer(kCapacity);
    LineReader reader(*gzip_source(gzip, fd.get(), 0), buffer);
    for (LineView line; reader.next(line);) {
    }
    EXPECT_EQ(reader.error(), EIO);
  }
}

}  // namespace
}  // namespace vorpalog
