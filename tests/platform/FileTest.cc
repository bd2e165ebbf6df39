#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/File.h"
#include "platform/Path.h"

namespace plat {
namespace {

TEST(FileTest, ReadWriteListMoveDelete) {
  std::string dir = ::testing::TempDir() + "kvplat_file_" + std::to_string(getpid());
  ASSERT_TRUE(MakeDirs(dir + "/sub"));
  // The explicit length keeps the embedded zero byte; without it the string would end after the
  // first letter.
  std::string data("a\0b\xFF", 4);
  ASSERT_TRUE(WriteWholeFile(dir + "\\one.jpg", data));
  ASSERT_TRUE(WriteWholeFile(dir + "/TWO.JPG", "22"));
  ASSERT_TRUE(WriteWholeFile(dir + "/three.bmp", ""));
  ASSERT_TRUE(WriteWholeFile(dir + "/README", "r"));
  std::string back;
  ASSERT_TRUE(ReadWholeFile(dir + "/one.jpg", &back));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(ReadWholeFile(dir + "/missing", &back));
  EXPECT_EQ(FileSize(dir + "/one.jpg"), 4);
  EXPECT_EQ(FileSize(dir + "/three.bmp"), 0);
  EXPECT_EQ(FileSize(dir + "/missing"), -1);
  EXPECT_EQ(FileSize(dir + "/sub"), -1);

  // Matching ignores case, "*.*" also takes README although it has no dot, and the folder sub is
  // not listed. Names come back in byte order, capitals first.
  const struct {
    const char* pattern;
    std::vector<std::string> names;
  } table[] = {
      {"*.jpg", {"TWO.JPG", "one.jpg"}},
      {"*.*", {"README", "TWO.JPG", "one.jpg", "three.bmp"}},
      {"t*", {"TWO.JPG", "three.bmp"}},
      {"???.jpg", {"TWO.JPG", "one.jpg"}},
      {"*.png", {}},
  };
  for (const auto& t : table) EXPECT_EQ(ListFiles(dir, t.pattern), t.names) << t.pattern;
  EXPECT_TRUE(ListFiles(dir + "/nowhere", "*").empty());

  // MoveFile refuses to overwrite, like MoveFileW.
  EXPECT_FALSE(MoveFile(dir + "/one.jpg", dir + "/TWO.JPG"));
  EXPECT_TRUE(MoveFile(dir + "/one.jpg", dir + "/sub/moved.jpg"));
  EXPECT_EQ(FileSize(dir + "/sub/moved.jpg"), 4);
  EXPECT_EQ(FileSize(dir + "/one.jpg"), -1);
  EXPECT_TRUE(MoveFile(dir + "/sub/moved.jpg", dir + "/TWO.JPG", true));
  // The 2-byte file was replaced by the 4-byte one.
  EXPECT_EQ(FileSize(dir + "/TWO.JPG"), 4);
  EXPECT_FALSE(MoveFile(dir + "/missing", dir + "/x"));

  EXPECT_FALSE(DeleteFile(dir + "/sub"));
  EXPECT_FALSE(DeleteFile(dir + "/missing"));
  for (const char* f : {"/TWO.JPG", "/three.bmp", "/README"}) EXPECT_TRUE(DeleteFile(dir + f));
  EXPECT_TRUE(ListFiles(dir, "*.*").empty());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

// Across file systems the move copies: the file keeps its permissions, so a
// moved program can still be started.
TEST(FileTest, MoveAcrossFileSystemsKeepsTheMode) {
  std::string from = "/dev/shm/kvplat_move_" + std::to_string(getpid());
  std::string to = ::testing::TempDir() + "kvplat_moved_" + std::to_string(getpid());
  struct stat a, b;
  // Equal device numbers would let a plain rename do the move, and the copying would go untested.
  if (stat("/dev/shm", &a) != 0 || stat(::testing::TempDir().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system here";
  ASSERT_TRUE(WriteWholeFile(from, "#!/bin/sh\n"));
  ASSERT_EQ(chmod(from.c_str(), 0750), 0);
  ASSERT_TRUE(MoveFile(from, to));
  EXPECT_EQ(FileSize(from), -1);
  struct stat st;
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(DeleteFile(to));
}

// Files that others may have planted: links and pipes are not followed or
// opened, and a size over the bound is refused.
TEST(FileTest, SmallFilesAndPrivateCopies) {
  const std::string dir = ::testing::TempDir() + "kvplat_private_" + std::to_string(getpid()) + "/";
  ASSERT_TRUE(MakeDirs(dir));
  ASSERT_TRUE(WriteWholeFile(dir + "file", "12345"));
  ASSERT_EQ(symlink((dir + "file").c_str(), (dir + "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    size_t max;
    bool ok;
  } table[] = {{"file", 5, true}, {"file", 4, false}, {"link", 5, false}, {"fifo", 5, false}, {"missing", 5, false}};
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.name) + " up to " + std::to_string(c.max));
    std::string back = "before";
    EXPECT_EQ(ReadSmallFile(dir + c.name, c.max, &back), c.ok);
    EXPECT_EQ(back, c.ok ? "12345" : "before");
    PrivateCopy copy;
    EXPECT_EQ(copy.Make(dir + c.name, dir + "copy", "prog", c.max, 0750), c.ok);
    if (!c.ok) {
      EXPECT_EQ(copy.Fd(), -1);
      continue;
    }
    struct stat st, folder;
    ASSERT_EQ(stat(copy.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(copy.Path().substr(0, copy.Path().rfind('/')).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    ASSERT_TRUE(WriteWholeFile(dir + "file", "changed"));  // the copy stays
    char buf[16] = {};
    EXPECT_EQ(pread(copy.Fd(), buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf), "12345");
    EXPECT_EQ(write(copy.Fd(), "x", 1), -1) << "open for reading only";
    ASSERT_TRUE(WriteWholeFile(dir + "file", "12345"));
  }
  // Nothing is left of the copies: only the three planted entries remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 3);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plat
