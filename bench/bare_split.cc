// The floor for any tool that must look at every byte of a log and put each line into a file by
// the number in its brackets, with none of vorpalog's rules: no registrations, no tasks, no call
// headers, no CR LF, no locks, no failures. It is as lean as a split can be, so that the bench
// measures vorpalog against the least a splitter does on the machine at hand: one thread reads
// 256 KiB at a time, memchr finds each line feed, the digits after the first "[" are read by
// hand, a flat table takes the number to its file, the line is copied into a 64 KiB buffer for
// that file, and a full buffer is written out with one write.
//
// A day of calls brings thousands of ids, as tasks register anew for each call; the numbers share
// FILES files (as many as the shape has tasks, plus the main log), each number taking the next
// file in turn when first seen, as a split by task hands out its logs.
//
//   bare_split LOG [FILES]     writes o<file>.log into the current folder; FILES is 21 by default
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kRead = 256 * 1024;
constexpr std::size_t kBuffer = 64 * 1024;
// Numbers below this go through the flat table; the rare larger ones by their remainder.
constexpr std::uint32_t kTable = 1u << 20;

void write_all(int fd, const char* bytes, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, bytes + at, size - at);
    if (n <= 0) std::exit(1);
    at += static_cast<std::size_t>(n);
  }
}

struct Out {
  int fd = -1;
  std::size_t used = 0;
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBuffer);

  void put(const char* line, std::size_t size) {
    if (used + size > kBuffer) {
      write_all(fd, bytes.get(), used);
      used = 0;
      if (size > kBuffer) return write_all(fd, line, size);
    }
    std::memcpy(bytes.get() + used, line, size);
    used += size;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const long files = argc == 3 ? std::atol(argv[2]) : 21;
  if (files < 1 || files > 1000000) return 2;
  const int in = ::open(argv[1], O_RDONLY);
  if (in < 0) return 1;
  std::vector<Out> outs(static_cast<std::size_t>(files));
  for (std::size_t i = 0; i < outs.size(); ++i) {
    outs[i].fd =
        ::open(("o" + std::to_string(i) + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (outs[i].fd < 0) return 1;
  }
  // Which file each number goes to, plus one: 0 for a number not seen yet.
  std::vector<std::uint32_t> table(kTable, 0);
  std::uint32_t next = 0;
  const auto route = [&](const char* line, std::size_t size) {
    const char* open = static_cast<const char*>(std::memchr(line, '[', size));
    std::uint32_t number = 0;
    if (open != nullptr) {
      const char* const end = line + size;
      for (const char* at = open + 1; at < end && static_cast<unsigned char>(*at - '0') < 10; ++at)
        number = number * 10 + static_cast<std::uint32_t>(*at - '0');
    }
    std::uint32_t file;
    if (number < kTable) {
      std::uint32_t& slot = table[number];
      if (slot == 0) {
        slot = next + 1;
        next = next + 1 == files ? 0 : next + 1;
      }
      file = slot - 1;
    } else {
      file = number % static_cast<std::uint32_t>(files);
    }
    outs[file].put(line, size);
  };
  std::string carried;  // a line that one read cut, and its rest
  const auto block = std::make_unique_for_overwrite<char[]>(kRead);
  for (ssize_t got; (got = ::read(in, block.get(), kRead)) > 0;) {
    const char* at = block.get();
    const char* const end = at + got;
    for (const char* lf; (lf = static_cast<const char*>(std::memchr(at, '\n', end - at)));) {
      if (carried.empty()) {
        route(at, static_cast<std::size_t>(lf + 1 - at));
      } else {
        carried.append(at, lf + 1);
        route(carried.data(), carried.size());
        carried.clear();
      }
      at = lf + 1;
    }
    carried.append(at, end);
  }
  if (!carried.empty()) route(carried.data(), carried.size());
  for (Out& out : outs) {
    write_all(out.fd, out.bytes.get(), out.used);
    ::close(out.fd);
  }
  return 0;
}
