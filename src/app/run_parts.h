// What the reading of the input feeds, and how it hears about it: shared by a plain run and one
// over a log that grows.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/command_line.h"
#include "app/progress.h"
#include "io/console/console.h"
#include "io/input/line_reader.h"
#include "io/output/output_file.h"
#include "io/output/output_files.h"
#include "routing/line_router.h"

namespace vorpalog {

// Printed when the failure is found, which may be at a later write-out than the line that went
// wrong: files are written in blocks.
void report_new_failures(OutputFiles& files, Console& console);

// Shows the progress on a terminal, and while an input that streams in pauses, puts every line
// read so far in its file and every message on the console: an operator can follow a call with
// tail -f as it happens.
class RunListener final : public ReadListener {
 public:
  // `input` is the input's file on disk, when it has one.
  RunListener(OutputFiles& files, Console& console, const InputSource& source,
              std::optional<FileIdentity> input);

  void read(std::size_t bytes) override;
  void quiet() override;
  bool may_finish_line() override;

 private:
  OutputFiles& files_;
  Console& console_;
  std::optional<FileIdentity> input_;
  std::optional<ProgressLine> progress_;
};

struct RunParts {
  LineRouter& router;
  OutputFiles& files;
  Console& console;
  RunListener& listener;
  std::span<char> buffer;  // the reader's
};

// The line counts, where they are asked for: on a terminal at the end of a run that was not
// stopped and not quiet, and anywhere with --summary; else empty.
std::string counts_told(const RunOptions& options, const Console& console, LineRouter& router,
                        OutputFiles& files, bool stopped);

// Hands every line `reader` has to the router, and tells the console what failed meanwhile; ends
// early when the files are cut off.
void route_all(LineReader& reader, RunParts& parts);

}  // namespace vorpalog
