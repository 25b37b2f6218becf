// Output files as records: two names of one file share one, and a file that is gone does not lend
// its record to a new one that the system gave its number.
#include "io/file_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.h"

namespace vorpalog {
namespace {

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(FileTable, TwoNamesOfOneFileAreOneRecordButAGoneFileIsNone) {
  const test::TempDir dir;
  FileTable table;
  const Result<int> one = table.open((dir / "one.log").string(), false);
  ASSERT_TRUE(one.ok());
  std::filesystem::create_hard_link(dir / "one.log", dir / "also-one.log");
  std::filesystem::create_symlink(dir / "one.log", dir / "link.log");
  EXPECT_EQ(table.open((dir / "also-one.log").string(), false).value, one.value);
  EXPECT_EQ(table.open((dir / "link.log").string(), false).value, one.value);

  // one.log goes while its descriptor is closed; a new file may get its inode number.
  const ino_t gone = inode_of(dir / "one.log");
  ASSERT_EQ(table.close(one.value), 0);
  for (const char* name : {"one.log", "also-one.log", "link.log"})
    std::filesystem::remove(dir / name);
  test::write_file(dir / "new.log", "");
  if (inode_of(dir / "new.log") != gone) GTEST_SKIP() << "the new file got another number";
  const Result<int> fresh = table.open((dir / "new.log").string(), false);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.value, one.value);
}

}  // namespace
}  // namespace vorpalog
