// Helpers shared by the tests: temporary directories, whole-file reads and writes, an
// in-memory RouteOutput.
#pragma once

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

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Keeps every log as a string under its file name; names in `unopenable` fail to open.
class MemoryOutput : public RouteOutput {
 public:
  int open_task_log(TaskKind kind, std::int32_t slot) override;
  void append(int log, std::string_view bytes, bool line_break) override;
  void close_task_logs() override {}
  void say(std::string_view message) override { console += message; }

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
