#include "io/state/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "io/sys/unique_fd.h"
#include "routing/hash.h"
#include "routing/words.h"

namespace vorpalog {
namespace {

int base_of(JournalFormat format) {
  return format == JournalFormat::hex ? 16 : 10;
}

bool read_write(const std::vector<std::string_view>& w, JournalFormat format, JournalWrite& write) {
  if (w.size() < 7 || (w.size() - 7) % 3 != 0) return false;
  const int base = base_of(format);
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!read_number(w[0], write.seq, base) || !read_number(w[1], device, base) ||
      !read_number(w[2], inode, base) || !read_number(w[3], write.offset, base) ||
      !read_number(w[4], write.length, base) || !read_number(w[5], write.hash, 16)) {
    return false;
  }
  write.identity = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
  write.file = w[6];
  for (std::size_t i = 7; i < w.size(); i += 3) {
    const bool own = format == JournalFormat::hex && w[i] == kRecordsOwnFile;
    JournalWrite::Range range{own ? write.file : std::string(w[i]), 0, 0};
    if (!read_number(w[i + 1], range.from, base) || !read_number(w[i + 2], range.to, base) ||
        range.from > range.to)
      return false;
    write.ranges.push_back(std::move(range));
  }
  return true;
}

// The files of the records, by identity. The split logs may be rotated by renaming while a run
// reads the records: a name found a moment ago may lead to another file now, and a folder read
// while files are renamed may miss one. So a file is opened and then known by its descriptor,
// and a miss is looked for again, a few times.
class FileFinder {
 public:
  // The file `identity` opened with `flags`: under `name`, the name it was found under before,
  // or another in the current folder; -1 when it is nowhere.
  UniqueFd open(const FileIdentity& identity, const std::string& name, int flags) {
    const auto key = std::make_pair(static_cast<std::uint64_t>(identity.device),
                                    static_cast<std::uint64_t>(identity.inode));
    const auto known = found_.find(key);
    if (known != found_.end()) {
      if (!known->second) return UniqueFd(-1);
      if (UniqueFd fd = open_if(*known->second, identity, flags); fd.get() >= 0) return fd;
    }
    constexpr int kLooks = 4;
    for (int look = 0; look < kLooks; ++look) {
      if (UniqueFd fd = open_if(name, identity, flags); fd.get() >= 0) {
        found_.insert_or_assign(key, name);
        return fd;
      }
      const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir("."), ::closedir);
      while (folder) {
        const dirent* entry = ::readdir(folder.get());
        if (entry == nullptr) break;
        if (entry->d_ino != identity.inode) continue;
        if (UniqueFd fd = open_if(entry->d_name, identity, flags); fd.get() >= 0) {
          found_.insert_or_assign(key, std::string(entry->d_name));
          return fd;
        }
      }
    }
    found_.insert_or_assign(key, std::nullopt);
    return UniqueFd(-1);
  }

  // The journal, rewritten, claims these bytes: a crash must not take them after it.
  void sync_once(const FileIdentity& identity, int fd) {
    const auto key = std::make_pair(static_cast<std::uint64_t>(identity.device),
                                    static_cast<std::uint64_t>(identity.inode));
    if (synced_.insert(key).second) ::fsync(fd);
  }

 private:
  // `name` opened, when it is a regular file (no link) and `identity` once open.
  static UniqueFd open_if(const std::string& name, const FileIdentity& identity, int flags) {
    UniqueFd fd(::open(name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        FileIdentity{st.st_dev, st.st_ino} != identity) {
      return UniqueFd(-1);
    }
    return fd;
  }
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::optional<std::string>> found_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> synced_;
};

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool holds_bytes(int fd, const JournalWrite& write, JournalFormat format) {
  constexpr std::size_t kBlockBytes = 256 * 1024;
  const auto block = std::make_unique_for_overwrite<char[]>(kBlockBytes);
  SampledHash hash(write.length);
  for (std::uint64_t at = 0; at < write.length;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, write.length - at));
    const ssize_t got = ::pread(fd, block.get(), want, static_cast<off_t>(write.offset + at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    hash.add({block.get(), static_cast<std::size_t>(got)});
    at += static_cast<std::uint64_t>(got);
  }
  return (format == JournalFormat::hex ? hash.value() : hash.decimal_value()) == write.hash;
}

// Whether a file that ends at `size`, inside a record, can end where a kill tore that record's
// write. A write killed by a signal stops where the kernel looks for one, between the pages it
// copies, so at a multiple of the page size; and a torn write ends inside a line, where another
// run's appends end only after whole lines. Any other end may be other bytes than the record's:
// cutting them could take another writer's lines.
bool may_be_torn_here(int fd, std::uint64_t size) {
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || size % static_cast<std::uint64_t>(page) != 0) return false;
  char last = 0;
  ssize_t got = 0;
  do {
    got = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  } while (got < 0 && errno == EINTR);
  return got == 1 && last != '\n';
}

enum class Verdict {
  written,    // the bytes are there
  not_there,  // none of them is, or the torn ones were cut off: all are written again
  doubtful,   // they may be there, in part or elsewhere: written again, and may be twice
};

// Whether the ranges a record claims are no more than the bytes it wrote: a run's never are, a
// damaged or edited state's may be, and then no range of it is known written.
bool ranges_fit(const JournalWrite& write) {
  std::uint64_t claimed = 0;
  for (const JournalWrite::Range& range : write.ranges) {
    if (range.to - range.from > write.length - claimed) return false;
    claimed += range.to - range.from;
  }
  return true;
}

// A record before the journal's last one was written whole: its file need only still hold it.
// The last one may be torn by the kill.
Verdict check(const JournalWrite& write, bool last, JournalFormat format, FileFinder& finder,
              FileCalls& calls) {
  if (!ranges_fit(write)) return Verdict::doubtful;
  const UniqueFd fd = finder.open(write.identity, write.file, last ? O_RDWR : O_RDONLY);
  if (fd.get() < 0) return Verdict::doubtful;
  const std::uint64_t size = size_of(fd.get());
  const std::uint64_t end = write.offset + write.length;
  const bool there = last ? size >= end && holds_bytes(fd.get(), write, format) : size >= end;
  if (there) finder.sync_once(write.identity, fd.get());
  if (!last || size >= end) return there ? Verdict::written : Verdict::doubtful;
  if (size == write.offset) return Verdict::not_there;
  if (size < write.offset || !may_be_torn_here(fd.get(), size)) return Verdict::doubtful;
  // The kill came inside the writev: cut the torn bytes off, but only while no one has written
  // after them.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Verdict::doubtful;
  }
  Verdict verdict = Verdict::doubtful;
  if (size_of(fd.get()) == size && calls.truncate(fd.get(), static_cast<off_t>(write.offset)) == 0)
    verdict = Verdict::not_there;
  ::flock(fd.get(), LOCK_UN);
  return verdict;
}

void apply(const JournalWrite& write, bool last, JournalFormat format, FileFinder& finder,
           FileCalls& calls, JournalFindings& findings) {
  switch (check(write, last, format, finder, calls)) {
    case Verdict::written:
      for (const JournalWrite::Range& range : write.ranges)
        findings.tally.written(range);
      return;
    case Verdict::not_there:
      return;
    case Verdict::doubtful:
      for (const JournalWrite::Range& range : write.ranges)
        findings.tally.gap(range.dest);
      return;
  }
}

}  // namespace

std::optional<JournalEntry> read_journal_entry(std::string_view records, std::uint64_t seed,
                                               std::size_t& used, JournalFormat format) {
  const std::size_t end = records.find('\n');
  if (end == std::string_view::npos || end < 20 || records[1] != ' ' || records[18] != ' ')
    return std::nullopt;
  const char kind = records[0];
  const std::string_view body = records.substr(19, end - 19);
  std::uint64_t check = 0;
  if (!read_number(records.substr(2, 16), check, 16) ||
      check != journal_check(kind, body, seed, format)) {
    return std::nullopt;
  }
  JournalEntry entry;
  entry.kind = kind;
  const std::vector<std::string_view> w = words(body);
  const int base = base_of(format);
  bool sound = false;
  switch (kind) {
    case 'w':
      sound = read_write(w, format, entry.write);
      break;
    case 'x':
      sound = w.size() == 1 && read_number(w[0], entry.write.seq, base);
      break;
    case 'G':
      sound = w.size() == 1;
      break;
    case 'g':
      sound = w.size() == 1 && !w[0].empty();
      entry.dest = w[0];
      break;
    case 'u':
      sound = w.size() == 2 && !w[0].empty() && read_number(w[1], entry.bytes, base);
      entry.dest = w[0];
      break;
    case 'b': {
      int gap = 0;
      sound = w.size() == 3 && !w[0].empty() && read_number(w[1], entry.bytes, base) &&
              read_number(w[2], gap) && gap >= 0 && gap <= 1;
      entry.dest = w[0];
      entry.after_gap = gap == 1;
      break;
    }
    default:
      break;
  }
  if (!sound) return std::nullopt;
  used = end + 1;
  return entry;
}

void JournalTally::written(const JournalWrite::Range& range) {
  Dest& dest = dests[range.dest];
  if (dest.gap) return;
  // A range that does not go on from what is known written follows bytes that are not.
  if (range.from > dest.written) {
    dest.gap = true;
    return;
  }
  dest.written = std::max(dest.written, range.to);
}

std::string JournalTally::compact(std::uint64_t seed) const {
  std::string records;
  for (const auto& [name, dest] : dests)
    append_base_record(records, name, dest, seed);
  for (const auto& [name, main_at] : unopened)
    RecordText(records, 'u', seed).word(name).number(main_at).end();
  return records;
}

// The records whose write-outs may not all have come are held back: the last one, or, since a
// group of records made ahead (`G`), every one after it. A failed write-out's record is taken
// back by an `x` after it. Records before them were written whole.
JournalFindings read_journal(std::string_view records, std::uint64_t seed, FileCalls& calls,
                             JournalFormat format) {
  JournalFindings findings;
  FileFinder finder;
  std::vector<JournalWrite> held;
  bool in_group = false;
  const auto apply_held = [&](bool last) {
    for (const JournalWrite& write : held)
      apply(write, last, format, finder, calls, findings);
    held.clear();
  };
  std::size_t used = 0;
  while (std::optional<JournalEntry> entry = read_journal_entry(records, seed, used, format)) {
    records.remove_prefix(used);
    findings.any = true;
    switch (entry->kind) {
      case 'x':
        std::erase_if(held,
                      [&](const JournalWrite& write) { return write.seq == entry->write.seq; });
        break;
      case 'G':
        apply_held(false);
        in_group = true;
        break;
      case 'w':
        if (!in_group) apply_held(false);
        held.push_back(std::move(entry->write));
        break;
      case 'g':
        findings.tally.gap(entry->dest);
        break;
      case 'b':
        findings.tally.dests[entry->dest] = {entry->bytes, entry->after_gap};
        break;
      case 'u':
        findings.tally.unopened.try_emplace(entry->dest, entry->bytes);
        break;
      default:
        break;
    }
  }
  apply_held(true);
  for (const auto& [name, dest] : findings.tally.dests) {
    if (dest.gap) findings.doubtful.push_back(name);
  }
  return findings;
}

}  // namespace vorpalog
