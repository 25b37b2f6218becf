// The floor for any tool that must look at every byte of a log and put each line into a file by
// the number in its brackets, with none of vorpalog's rules: no registrations, no tasks, no call
// headers, no CR LF, no locks, no failures. It reads 256 KiB at a time, cuts at each line feed,
// takes the number after the first "[", copies the line into a 64 KiB buffer for that number and
// writes a buffer out when it is full. A day of calls brings thousands of ids, as tasks register
// anew for each call: the numbers share 64 files (the number modulo 64), so that the floor pays
// for no more files than a split by task does. The bench sets vorpalog against it.
//
//   bare_split LOG      writes o<number modulo 64>.log into the current folder
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

constexpr std::size_t kRead = 256 * 1024;
constexpr std::size_t kBuffer = 64 * 1024;

struct Out {
  int fd = -1;
  std::size_t used = 0;
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBuffer);
};

void drain(Out& out) {
  for (std::size_t at = 0; at < out.used;) {
    const ssize_t n = ::write(out.fd, out.bytes.get() + at, out.used - at);
    if (n <= 0) std::exit(1);
    at += static_cast<std::size_t>(n);
  }
  out.used = 0;
}

void put(Out& out, const char* line, std::size_t size) {
  if (out.used + size > kBuffer) drain(out);
  if (size > kBuffer) {  // a line longer than a buffer goes straight out
    out.used = 0;
    for (std::size_t at = 0; at < size;) {
      const ssize_t n = ::write(out.fd, line + at, size - at);
      if (n <= 0) std::exit(1);
      at += static_cast<std::size_t>(n);
    }
    return;
  }
  std::memcpy(out.bytes.get() + out.used, line, size);
  out.used += size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int in = ::open(argv[1], O_RDONLY);
  if (in < 0) return 1;
  std::unordered_map<long, Out> outs;
  std::string carried;  // a line that one read cut, and its rest
  const auto block = std::make_unique<char[]>(kRead);
  const auto route = [&](const char* line, std::size_t size) {
    const void* open = std::memchr(line, '[', size);
    const long number =
        open != nullptr ? std::strtol(static_cast<const char*>(open) + 1, nullptr, 10) : 0;
    const long id = number & 63;
    Out& out = outs[id];
    if (out.fd < 0) {
      out.fd =
          ::open(("o" + std::to_string(id) + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out.fd < 0) std::exit(1);
    }
    put(out, line, size);
  };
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
  for (auto& [id, out] : outs) {
    drain(out);
    ::close(out.fd);
  }
  return 0;
}
