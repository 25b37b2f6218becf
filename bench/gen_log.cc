// Writes a synthetic mailer log to standard output, the same bytes for the same options.
//
//   gen_log [--size BYTES] [--tasks N] [--registrations SHARE] [--min-line N] [--max-line N]
//           [--lf] [--long-lines SHARE] [--seed N]
//
// Half the tasks (rounded up) are clients, the rest servers, numbered from 0; each line comes
// from a task drawn at random, so most lines change file. A share of the lines restarts a task
// under a new id, as the mailer does when a call ends; another small share is the mailer's own.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::uint64_t size = 200ull << 20;
  int tasks = 20;
  double registrations = 0.001;
  int min_line = 53;
  int max_line = 120;
  bool lf = false;
  double long_lines = 0.0;
  std::uint64_t seed = 1;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: gen_log [--size BYTES] [--tasks N] [--registrations SHARE] [--min-line N]\n"
      "               [--max-line N] [--lf] [--long-lines SHARE] [--seed N]\n",
      stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--lf") {
      o.lf = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--size") {
      o.size = std::strtoull(value, nullptr, 0);
    } else if (arg == "--tasks") {
      o.tasks = std::atoi(value);
    } else if (arg == "--registrations") {
      o.registrations = std::atof(value);
    } else if (arg == "--min-line") {
      o.min_line = std::atoi(value);
    } else if (arg == "--max-line") {
      o.max_line = std::atoi(value);
    } else if (arg == "--long-lines") {
      o.long_lines = std::atof(value);
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value, nullptr, 0);
    } else {
      usage();
    }
  }
  if (o.tasks < 1 || o.min_line < 40 || o.max_line < o.min_line) usage();
  return o;
}

constexpr std::string_view kWords[] = {
    "Dialing",  "ATDT",      "CONNECT", "33600/ARQ/V34", "Remote", "is",        "2:5020/52",
    "session",  "Sending",   "bytes",   "Receiving",     "EMSI",   "handshake", "with",
    "Password", "protected", "done,",   "carrier",       "lost",   "mail",      "packet"};

class Generator {
 public:
  explicit Generator(const Options& o) : o_(o), rng_(o.seed) {
    clients_ = (o.tasks + 1) / 2;
    for (int t = 0; t < o.tasks; ++t)
      ids_.push_back(next_id_++);
  }

  void run() {
    line_break_ = o_.lf ? "\n" : "\r\n";
    out_ += "==== Vorpa 0.9.3 log opened ====";
    out_ += line_break_;
    for (int t = 0; t < o_.tasks; ++t)
      registration(t);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<int> task(0, o_.tasks - 1);
    while (written_ + out_.size() < o_.size) {
      const double roll = share(rng_);
      if (roll < o_.registrations) {
        const int t = task(rng_);
        ids_[t] = next_id_++;
        registration(t);
      } else if (roll < o_.registrations + 0.02) {
        line("main", text(o_.min_line, o_.max_line));
      } else if (roll < o_.registrations + 0.02 + o_.long_lines) {
        line(std::to_string(ids_[task(rng_)]), text(5000, 20000));
      } else {
        line(std::to_string(ids_[task(rng_)]), text(o_.min_line, o_.max_line));
      }
      if (out_.size() >= (1u << 20)) flush();
    }
    flush();
  }

 private:
  void registration(int t) {
    const bool client = t < clients_;
    const int number = client ? t : t - clients_;
    line("1", std::string(client ? "started client #" : "started server #") +
                  std::to_string(number) + ", id=" + std::to_string(ids_[t]));
  }

  // Words up to a total line length drawn from [min, max].
  std::string text(int min, int max) {
    const int length = std::uniform_int_distribution<int>(min, max)(rng_) - 24;
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::string s;
    while (static_cast<int>(s.size()) < length) {
      if (!s.empty()) s += ' ';
      s += kWords[word(rng_)];
    }
    s.resize(std::max(length, 1));
    return s;
  }

  void line(const std::string& id, const std::string& body) {
    seconds_ += std::uniform_int_distribution<int>(0, 2)(rng_);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "16.12.26 %02u:%02u:%02u [", seconds_ / 3600 % 24,
                  seconds_ / 60 % 60, seconds_ % 60);
    out_ += stamp;
    out_ += id;
    out_ += "] ";
    out_ += body;
    out_ += line_break_;
  }

  void flush() {
    for (std::size_t done = 0; done < out_.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
      if (n <= 0) {
        std::perror("gen_log: write");
        std::exit(1);
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += out_.size();
    out_.clear();
  }

  const Options& o_;
  std::mt19937_64 rng_;
  int clients_ = 0;
  std::vector<int> ids_;
  int next_id_ = 101;
  unsigned seconds_ = 36000;
  std::string line_break_;
  std::string out_;
  std::uint64_t written_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Generator(options).run();
  return 0;
}
