/*
 * Gives tests scratch directories, whole-file access, a lowered resource limit and a router output
 * held in memory. TempDir and ResourceLimit undo in their destructors what their constructors did.
 * MemoryOutput numbers each log at its first use; append finds the text by that number, operator[]
 * by the name.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/messages.h"
#include "routing/log_files.h"

namespace vorpalog::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorpalog-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` must be writable and holds the real name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int descriptor_of(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // Follows the /proc link and compares the files themselves, so one opened under another name
    // still matches; an error counts as no match.
    if (std::filesystem::equivalent(entry.path(), path, error))
      return std::stoi(entry.path().filename());
  }
  return -1;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ResourceLimit::ResourceLimit(int resource, rlim_t soft) : resource_(resource) {
  EXPECT_EQ(::getrlimit(resource_, &saved_), 0);
  rlimit limit = saved_;
  // The hard limit stays as it was, so the destructor may raise the soft one again without
  // privileges.
  limit.rlim_cur = soft;
  EXPECT_EQ(::setrlimit(resource_, &limit), 0);
  if (resource_ == RLIMIT_FSIZE) previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
}

ResourceLimit::~ResourceLimit() {
  // The limit goes back first: SIGXFSZ stays ignored for as long as the low limit holds.
  EXPECT_EQ(::setrlimit(resource_, &saved_), 0);
  if (resource_ == RLIMIT_FSIZE) ::signal(SIGXFSZ, previous_handler_);
}

int MemoryOutput::open_task_log(TaskKind kind, std::int32_t number) {
  const std::string name = task_log_name(kind, number);
  return unopenable.contains(name) ? -1 : handle(name);
}

void MemoryOutput::append(int log, std::string_view bytes, bool line_break) {
  // A handle of -1 becomes a huge index, and at() throws; past this check plain indexing will do.
  contents_.at(static_cast<std::size_t>(log)).append(bytes);
  if (line_break) contents_[static_cast<std::size_t>(log)].append(kFileLineBreak);
}

void MemoryOutput::task_log_unopenable(TaskKind kind, std::int32_t number) {
  console += messages::cannot_open_task_log(task_log_name(kind, number));
}

void MemoryOutput::task_not_supported(std::int32_t number, std::int64_t slot_count) {
  console += messages::task_not_supported(number, slot_count);
}

std::string MemoryOutput::operator[](const std::string& name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return contents_[i];
  }
  return {};
}

std::vector<std::string> MemoryOutput::names() const {
  return names_;
}

int MemoryOutput::handle(const std::string& name) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  // Both vectors grow together and never shrink, so an index stays valid: the first name gets 0,
  // the second 1, and asking for the first again gives 0.
  names_.push_back(name);
  contents_.emplace_back();
  return static_cast<int>(names_.size() - 1);
}

std::map<std::string, std::string> split_logs(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vorpa") && name.ends_with(".log")) files[name] = read_file(entry.path());
  }
  return files;
}

}  // namespace vorpalog::test
