// Output files as records: two names of one file share one, and a file that is gone does not lend
// its record to a new one that the system gave its number.
#include "io/output/file_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

// A link in a folder that others may write, with no sticky bit, may have been planted there to
// have the run append to any file: it is followed only when it is root's or the run's user's.
// A file renamed away while its descriptor was closed (to make room, or to follow its name):
// opened again, the record is the new file's, the renamed one is no longer held, and its end is
// to be looked at before the next write-out.
TEST(FileTable, OpenedAgainAfterARenameTheRecordIsTheNewFiles) {
  const test::TempDir dir;
  FileTable table;
  const Result<int> log = table.open((dir / "one.log").string(), false);
  ASSERT_TRUE(log.ok());
  table[log.value].written_to(0);
  const FileIdentity old = table[log.value].descriptor.identity;
  EXPECT_TRUE(table.still_named(log.value));

  std::filesystem::rename(dir / "one.log", dir / "one.log.1");
  EXPECT_FALSE(table.still_named(log.value));
  ASSERT_EQ(table.close(log.value), 0);
  ASSERT_TRUE(table.get(log.value).ok());
  const FileIdentity now = table[log.value].descriptor.identity;
  EXPECT_EQ(now.inode, inode_of(dir / "one.log"));
  EXPECT_NE(now, old);
  EXPECT_TRUE(table.holds(now));
  EXPECT_FALSE(table.holds(old));
  EXPECT_EQ(table[log.value].end(), OutputFile::kUnknownEnd);
  EXPECT_TRUE(table.still_named(log.value));

  // Removed: the name leads nowhere.
  std::filesystem::remove(dir / "one.log");
  EXPECT_FALSE(table.still_named(log.value));
}

TEST(FileTable, ALinkInAFolderOthersMayWriteIsFollowedOnlyWhenItsOwnerIsTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kNobody = 65534;
  namespace fs = std::filesystem;
  const fs::perms shared_by_group = fs::perms::owner_all | fs::perms::group_all;
  const fs::perms closed_to_others = fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec;
  const struct Case {
    const char* what;
    fs::perms folder;
    uid_t owner;
    bool followed;
  } cases[] = {
      {"anyone may write, nobody's link", fs::perms::all, kNobody, false},
      {"the group may write, nobody's link", shared_by_group, kNobody, false},
      {"anyone may write, root's link", fs::perms::all, 0, true},
      {"only the owner may write, nobody's link", closed_to_others, kNobody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    const test::TempDir elsewhere;
    test::write_file(elsewhere / "target", "kept\n");
    std::filesystem::create_symlink(elsewhere / "target", dir / "vorpac0.log");
    ASSERT_EQ(::lchown((dir / "vorpac0.log").c_str(), c.owner, c.owner), 0);
    std::filesystem::permissions(dir.path(), c.folder);
    FileTable table;
    struct stat target {};
    ASSERT_EQ(::stat((elsewhere / "target").c_str(), &target), 0);
    // The first open, and one after its descriptor was closed to make room.
    const Result<int> log = table.open((dir / "vorpac0.log").string(), false);
    if (c.followed) {
      ASSERT_TRUE(log.ok());
      EXPECT_EQ(table[log.value].descriptor.identity, (FileIdentity{target.st_dev, target.st_ino}));
      ASSERT_EQ(table.close(log.value), 0);
      EXPECT_TRUE(table.get(log.value).ok());
    } else {
      EXPECT_FALSE(log.ok());
      EXPECT_EQ(log.error, EACCES);
    }
    EXPECT_EQ(test::read_file(elsewhere / "target"), "kept\n");
  }
}

}  // namespace
}  // namespace vorpalog
