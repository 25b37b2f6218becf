// Helpers shared by the tests: temporary directories, whole-file reads and writes, an
// in-memory router output, a lower resource limit for a scope.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "routing/route_output.h"

namespace vorpalog::test {

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh directory that is the current one for as long as it lives: output files are opened
// in the current directory.
class InTempDir {
 public:
  InTempDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~InTempDir() { std::filesystem::current_path(previous_); }
  InTempDir(const InTempDir&) = delete;
  InTempDir& operator=(const InTempDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

std::string read_file(const std::filesystem::path& path);
// The split logs in `folder` (vorpa*.log), by name, with their bytes.
std::map<std::string, std::string> split_logs(const std::filesystem::path& folder);
// This process's descriptor of the file at `path`; -1 when it has none.
int descriptor_of(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Lowers the soft limit of `resource` for as long as it lives. A file-size limit makes the
// kernel take part of a write and refuse the rest, as a filling disk does; SIGXFSZ is ignored
// meanwhile, as the tool ignores it.
class ResourceLimit {
 public:
  ResourceLimit(int resource, rlim_t soft);
  ~ResourceLimit();
  ResourceLimit(const ResourceLimit&) = delete;
  ResourceLimit& operator=(const ResourceLimit&) = delete;

 private:
  int resource_;
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

// Keeps every log as a string under its file name, and the console's text as the tool prints
// it; names in `unopenable` fail to open.
class MemoryOutput : public RouteOutput, public RouteEvents {
 public:
  int open_task_log(TaskKind kind, std::int32_t number) override;
  void append(int log, std::string_view bytes, bool line_break) override;
  void task_log_unopenable(TaskKind kind, std::int32_t number) override;
  void task_not_supported(std::int32_t number, std::int64_t slot_count) override;

  int main_log() { return handle("vorpam.log"); }
  // The contents of a log, empty when it never opened.
  std::string operator[](const std::string& name) const;
  // Names of the files that were opened, main log included once it was used.
  std::vector<std::string> names() const;

  std::set<std::string> unopenable;
  std::string console;

 private:
  int handle(const std::string& name);
  std::vector<std::string> names_;
  std::vector<std::string> contents_;
};

}  // namespace vorpalog::test
