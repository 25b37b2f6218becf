// Opening the input: a named file or standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "io/input/line_reader.h"
#include "io/sys/result.h"
#include "io/sys/unique_fd.h"

namespace vorpalog {

struct Input {
  UniqueFd owned;  // empty for standard input, which stays open
  InputSource source;
};

// Opens the file `name` exactly as given; a directory cannot be opened. A final 0x1A of the file
// is not delivered. A FIFO that no writer has opened yet is waited for until one does, or until
// `stop` is asked: then it fails with EINTR.
Result<Input> open_named_input(const std::string& name, const Stop& stop);

// Standard input from where it stands; every byte is delivered.
Input standard_input();

class GzipSource;
// The bytes `gzip` inflates from byte `from` on, to their end, a final 0x1A left out; nullopt
// when they end or fail before `from`.
std::optional<InputSource> gzip_source(GzipSource& gzip, int fd, std::uint64_t from);

// The regular file `fd` from byte `from` on, as far as it reaches now, a final 0x1A left out
// unless the input goes on after it; its position is set to `from`.
InputSource file_source(int fd, std::uint64_t from);

}  // namespace vorpalog
