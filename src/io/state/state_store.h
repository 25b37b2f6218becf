// The file in which a resumable run keeps its state: its lock, reading it, replacing it whole, and
// the records added to it while the run writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/sys/result.h"
#include "io/sys/unique_fd.h"
#include "io/sys/write_all.h"

namespace vorpalog {

// What reading the state found under its name.
struct [[nodiscard]] StateRead {
  static constexpr std::size_t kHeadBytes = 4096;
  enum class Found { state, failed, not_a_file, too_big };
  Found found = Found::state;
  std::string bytes;  // state: the whole file; too_big: its first kHeadBytes, to tell what it is
  Errno error = 0;    // failed: ENOENT when there is none
  mode_t type = 0;    // not_a_file: what the name leads to (S_IFIFO, S_IFDIR, S_IFLNK...)
};

class StateStore {
 public:
  // `name` is taken in the current folder, the output folder, unless it is absolute. The new
  // state is synced through `calls`, as the output files are: a test stops or rotates there.
  explicit StateStore(std::string name, FileCalls& calls = FileCalls::system());

  const std::string& name() const { return name_; }

  // Takes the lock of the state file's folder (the output folder, unless the state is named
  // elsewhere) for as long as the store lives, so that one resumable run at a time goes on from
  // a state: two would write the same lines. EWOULDBLOCK while another run holds it. From then
  // on the store holds the one descriptor that append and replace need, however many the run
  // opens meanwhile.
  Errno lock();

  // The whole state file, when it is a regular file of at most `max_bytes`. Neither waits (a
  // FIFO, say) nor reads what cannot be a state (a device, a file past `max_bytes`), nor
  // follows a link put in place of the file since the store found where its name leads.
  StateRead read(std::uint64_t max_bytes) const;
  // Whether the state's name is a link that leads nowhere (a volume not mounted, say).
  bool dangling_link() const;
  // When the state file was last written; nullopt when there is none.
  std::optional<std::chrono::system_clock::time_point> written_at() const;

  // Replaces the state file with `bytes`, so that it holds either the old state or the new one
  // whatever happens: written beside it, synced, renamed over it, the folder synced. After lock.
  // Once renamed, the new state is the state, whatever the folder's sync says: the records that
  // follow must follow it.
  Errno replace(std::string_view bytes);

  // Appends `record` to the state file in one write: it reaches the system before the call
  // returns, so that a run killed after it leaves it behind. After lock. Only to a regular file,
  // and not through a link put in its place.
  Errno append(std::string_view record);

 private:
  Errno hold_descriptor();

  std::string name_;
  std::string path_;  // where name_ leads: a state that is a link stays one, its file replaced
  FileCalls& calls_;
  UniqueFd folder_;
  UniqueFd appending_;  // open on the state, or a stand-in that keeps its number for it
  bool appends_to_state_ = false;
};

}  // namespace vorpalog
