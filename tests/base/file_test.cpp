/*
 * Covers writing, reading, renaming, directory creation and the wording of errors for the file
 * helpers, working on real files below a temporary directory. The fixture makes that directory
 * anew for each test, and the tests build their paths from dir_. Success is an Error that converts
 * to false.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace {

class FileTest : public testing::Test {
 protected:
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path().string();
};

TEST_F(FileTest, WritesReadsAndRenames) {
  std::string a = dir_ + "/a.txt", b = dir_ + "/b.txt";
  ASSERT_FALSE(base::WriteFile(a, "hello\n", 0600, true));
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(base::Rename(a, b));
  EXPECT_EQ(base::ReadFile(b).value(), "hello\n");
  // Writing nothing over six bytes must truncate the file, or the old text would be read back.
  ASSERT_FALSE(base::WriteFile(b, "", 0600));
  EXPECT_EQ(base::ReadFile(b).value(), "");
  EXPECT_FALSE(base::Remove(b));
}

TEST_F(FileTest, ErrorsNameTheOperationAndKeepTheErrno) {
  std::string missing = dir_ + "/missing";
  auto r = base::ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(base::HasSysError(r.error(), ENOENT));

  auto d = base::ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "read " + dir_ + ": Is a directory");

  base::Error err = base::Rename(missing, dir_ + "/x");
  EXPECT_EQ(err.Message(), "rename " + missing + " " + dir_ + "/x: No such file or directory");
}

TEST_F(FileTest, MkdirAllMakesEveryParentOnce) {
  std::string deep = dir_ + "/a//b/c/";
  // The doubled and trailing slashes must not create or demand an extra level.
  ASSERT_FALSE(base::MkdirAll(deep, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_FALSE(base::MkdirAll(deep, 0755));  // already there

  ASSERT_FALSE(base::WriteFile(dir_ + "/file", "x", 0600));
  base::Error err = base::MkdirAll(dir_ + "/file/sub", 0755);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasSysError(err, ENOTDIR)) << err.Message();
}

}  // namespace
