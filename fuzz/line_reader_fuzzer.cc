// The line reader over arbitrary bytes with an arbitrary buffer size and read limit. Joined back,
// with a line feed for every line break, the lines and pieces give the input exactly, less the
// CR of each CR LF, less a final 0x1A when asked; and no piece is longer than the buffer allows.
// The input beyond the limit stands for bytes that came while the file was read: the line the
// limit cuts is read on to its end, or to the file's end, whose 0x1A is then dropped.
//
// Input: byte 0 lengthens the buffer beyond its least size, byte 1 asks to drop a final 0x1A
// (bit 0) and to stop at a read limit (bit 1) of byte 2 / 255 of the input; the rest is input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "io/input/line_reader.h"
#include "io/sys/unique_fd.h"

namespace vorpalog::fuzz {
namespace {

constexpr std::size_t kParameterBytes = 3;

// What the reader must deliver of `input`, its line breaks as plain line feeds.
std::string expected_text(std::string_view input, bool drop_final_sub) {
  if (drop_final_sub && input.ends_with('\x1A')) input.remove_suffix(1);
  std::string text;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n')) text += input[i];
  }
  return text;
}

void read_and_join(const std::uint8_t* data, std::size_t size) {
  if (size < kParameterBytes) return;
  std::vector<char> buffer(kReadLimit + 1 + data[0] * std::size_t{7});
  const bool drop_final_sub = (data[1] & 1) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + kParameterBytes,
                         size - kParameterBytes);
  std::uint64_t limit = UINT64_MAX;
  bool drop_sub = drop_final_sub;
  if ((data[1] & 2) != 0) {
    limit = input.size() * data[2] / 255;
    const std::size_t cut = static_cast<std::size_t>(limit);
    if (cut > 0 && input[cut - 1] != '\n') {
      const std::size_t lf = input.find('\n', cut);
      drop_sub = drop_sub || lf == std::string_view::npos;
      input = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);
    } else {
      input = input.substr(0, cut);
    }
  }

  UniqueFd fd(::memfd_create("input", 0));
  require(fd.get() >= 0, "no memory file");
  const std::string_view all(reinterpret_cast<const char*>(data) + kParameterBytes,
                             size - kParameterBytes);
  require(::write(fd.get(), all.data(), all.size()) == static_cast<ssize_t>(all.size()) &&
              ::lseek(fd.get(), 0, SEEK_SET) == 0,
          "the memory file could not be filled");

  LineReader reader({fd.get(), limit, drop_final_sub}, buffer);
  std::string joined;
  bool in_line = false;  // the last piece ended without a line break
  std::size_t pieces = 0;
  std::size_t last_size = 0;
  for (LineView line; reader.next(line); ++pieces) {
    require(line.text.find('\n') == std::string_view::npos, "a line feed inside a line");
    require(line.text.size() <= buffer.size() - 1, "a piece longer than the buffer allows");
    require(line.continuation == in_line, "a continuation mark that does not fit");
    if (in_line) require(last_size == buffer.size() - 1, "a line was cut short of the buffer");
    last_size = line.text.size();
    joined.append(line.text);
    if (line.line_break) joined += '\n';
    in_line = !line.line_break;
    require(pieces <= size, "more pieces than bytes");
  }
  require(reader.error() == 0, "a read failed");
  require(joined == expected_text(input, drop_sub), "the pieces do not give the input");
}

}  // namespace
}  // namespace vorpalog::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorpalog::fuzz::read_and_join(data, size);
  return 0;
}
