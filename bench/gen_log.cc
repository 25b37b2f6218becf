// Writes a synthetic mailer log to standard output, the same bytes for the same options.
//
//   gen_log [--size BYTES] [--tasks N] [--registrations SHARE] [--unclaimed SHARE]
//           [--min-line N] [--max-line N] [--lf] [--long-lines SHARE] [--long-min N]
//           [--long-max N] [--mixed-case] [--syslog] [--seed N]
//
// Half the tasks (rounded up) are clients, the rest servers, numbered from 0; each line comes
// from a task drawn at random, so most lines change file. A share of the lines restarts a task
// under a new id, as the mailer does when a call ends; another small share is the mailer's own
// "[main]" lines, which follow the line before.
//
// The other shapes of log that operators have:
//   --unclaimed SHARE   lines whose id no task holds: half the main task's ("[1]"), half from 64
//                       tasks that never registered; all go to the main log and are read for
//                       registrations
//   --min-line, --max-line  the range of line lengths, line break left out
//   --lf                line feeds alone, as Unix writes them, instead of CR LF
//   --long-lines SHARE  lines of --long-min to --long-max bytes (5000 to 20000 by default)
//   --mixed-case        the registration phrases in any letter case ("Started Client")
//   --syslog            system log lines ("Dec 16 10:00:41 relay smtpd[4711]: ..."), the id
//                       being a process id; registrations spliced in among them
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
  int long_min = 5000;
  int long_max = 20000;
  double unclaimed = 0.0;
  bool mixed_case = false;
  bool syslog = false;
  std::uint64_t seed = 1;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: gen_log [--size BYTES] [--tasks N] [--registrations SHARE] [--unclaimed SHARE]\n"
      "               [--min-line N] [--max-line N] [--lf] [--long-lines SHARE] [--long-min N]\n"
      "               [--long-max N] [--mixed-case] [--syslog] [--seed N]\n",
      stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--lf" || arg == "--mixed-case" || arg == "--syslog") {
      (arg == "--lf" ? o.lf : arg == "--syslog" ? o.syslog : o.mixed_case) = true;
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
    } else if (arg == "--long-min") {
      o.long_min = std::atoi(value);
    } else if (arg == "--long-max") {
      o.long_max = std::atoi(value);
    } else if (arg == "--unclaimed") {
      o.unclaimed = std::atof(value);
    } else if (arg == "--seed") {
      o.seed = std::strtoull(value, nullptr, 0);
    } else {
      usage();
    }
  }
  if (o.tasks < 1 || o.min_line < 24 || o.max_line < o.min_line || o.long_min < o.min_line ||
      o.long_max < o.long_min) {
    usage();
  }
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
        line(std::to_string(ids_[task(rng_)]), text(o_.long_min, o_.long_max));
      } else if (roll < o_.registrations + 0.02 + o_.long_lines + o_.unclaimed) {
        line(unclaimed_id(), text(o_.min_line, o_.max_line));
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
    std::string phrase = client ? "started client" : "started server";
    if (o_.mixed_case) {
      for (char& c : phrase) {
        if (c != ' ' && std::uniform_int_distribution<int>(0, 2)(rng_) == 0) c -= 'a' - 'A';
      }
    }
    line("1", phrase + " #" + std::to_string(number) + ", id=" + std::to_string(ids_[t]));
  }

  // The main task, or one of 64 that never registered; their ids lie below the tasks' own.
  std::string unclaimed_id() {
    const int pick = std::uniform_int_distribution<int>(0, 127)(rng_);
    return std::to_string(pick < 64 ? 1 : pick - 27);
  }

  // Words up to a total line length drawn from [min, max].
  std::string text(int min, int max) {
    const int length = std::uniform_int_distribution<int>(min, max)(rng_) - prefix_bytes();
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
    char stamp[48];
    if (o_.syslog) {
      std::snprintf(stamp, sizeof stamp, "Dec 16 %02u:%02u:%02u relay %s[", seconds_ / 3600 % 24,
                    seconds_ / 60 % 60, seconds_ % 60, id == "1" ? "vorpa" : "smtpd");
    } else {
      std::snprintf(stamp, sizeof stamp, "16.12.26 %02u:%02u:%02u [", seconds_ / 3600 % 24,
                    seconds_ / 60 % 60, seconds_ % 60);
    }
    out_ += stamp;
    out_ += id;
    out_ += o_.syslog ? "]: " : "] ";
    out_ += body;
    out_ += line_break_;
  }

  // What line() puts before the text, a three-digit id counted.
  int prefix_bytes() const { return o_.syslog ? 34 : 24; }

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
  std::string_view line_break_;
  std::string out_;
  std::uint64_t written_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Generator(options).run();
  return 0;
}
