/*
 * Runs the file helpers against a real temporary directory and checks results, permission bits and
 * the exact text of failures. Each test gets its own fixture, so paths under dir_ start out
 * absent. Failures are checked by message, which names the operation and the path, and often by
 * the errno kept beneath it. The expected modes need a umask that leaves the owner bits and group
 * read alone.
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
  // Initialised from tmp_, so it has to stay declared after it: members are built in declaration
  // order.
  const std::string dir_ = tmp_.Path().string();
};

TEST_F(FileTest, WritesReadsAndRenames) {
  std::string a = dir_ + "/a.txt", b = dir_ + "/b.txt";
  ASSERT_FALSE(base::WriteFile(a, "hello\n", 0600, true));
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(base::Rename(a, b));
  EXPECT_EQ(base::ReadFile(b).value(), "hello\n");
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

  // A directory can be opened for reading; it is the read that fails, hence "read" and not "open"
  // in the message.
  auto d = base::ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "read " + dir_ + ": Is a directory");

  base::Error err = base::Rename(missing, dir_ + "/x");
  EXPECT_EQ(err.Message(), "rename " + missing + " " + dir_ + "/x: No such file or directory");
}

TEST_F(FileTest, MkdirAllMakesEveryParentOnce) {
  std::string deep = dir_ + "/a//b/c/";
  ASSERT_FALSE(base::MkdirAll(deep, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_FALSE(base::MkdirAll(deep, 0755));  // already there

  ASSERT_FALSE(base::WriteFile(dir_ + "/file", "x", 0600));
  // A regular file stands where a parent is needed, so this fails with ENOTDIR, while the existing
  // directories above counted as success.
  base::Error err = base::MkdirAll(dir_ + "/file/sub", 0755);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasSysError(err, ENOTDIR)) << err.Message();
}

TEST_F(FileTest, OpenFileAppendsCreatesOnlyOnceAndReads) {
  const std::string path = dir_ + "/log";
  auto missing = base::OpenFile(path, base::kOpenAppend);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  auto made = base::OpenFile(path, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0640);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Path(), path);
  ASSERT_FALSE(made->Write("one\n"));
  ASSERT_FALSE(made->Sync());
  // Moving hands over the descriptor, so only moved still has something to close and made must
  // report itself not open.
  base::File moved = std::move(*made);
  EXPECT_FALSE(made->IsOpen());
  EXPECT_FALSE(made->Close());  // the moved-from file closes nothing
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(moved.Close());
  EXPECT_FALSE(moved.Close());  // nothing the second time

  auto again = base::OpenFile(path, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "open " + path + ": File exists");
  EXPECT_FALSE(base::IsNotExist(again.error()));

  // Appending writes after what is there, also after someone else wrote.
  auto appender = base::OpenFile(path, base::kOpenAppend);
  ASSERT_TRUE(appender) << appender.error().Message();
  // This must rewrite the same file in place while appender is open: swapping in a new file would
  // leave appender writing to the old one. Appending then finds the end, byte 10, at the time of
  // the write.
  ASSERT_FALSE(base::WriteFile(path, "rewritten\n", 0600));
  ASSERT_FALSE(appender->Write("two\n"));
  ASSERT_FALSE(appender->Close());
  EXPECT_EQ(base::ReadFile(path).value(), "rewritten\ntwo\n");

  auto reader = base::OpenFile(path, 0);
  ASSERT_TRUE(reader);
  // The file holds 14 bytes, so four-byte reads give 4, 4, 4, then a short 2, then 0. Reaching the
  // end is a value here, not an error.
  char buf[4];
  EXPECT_EQ(reader->Read(buf, sizeof buf).value(), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "rewr");
  EXPECT_EQ(reader->Read(buf, sizeof buf).value(), 4u);
  EXPECT_EQ(reader->Read(buf, sizeof buf).value(), 4u);
  EXPECT_EQ(reader->Read(buf, sizeof buf).value(), 2u);
  EXPECT_EQ(reader->Read(buf, sizeof buf).value(), 0u);  // the end
  base::Error err = reader->Write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + path + ": Bad file descriptor");
  EXPECT_TRUE(base::HasSysError(err, EBADF));
}

TEST_F(FileTest, StatAndReadDirNames) {
  ASSERT_FALSE(base::WriteFile(dir_ + "/b.log", "12345", 0640));
  ASSERT_FALSE(base::MkdirAll(dir_ + "/a", 0755));
  auto file = base::Stat(dir_ + "/b.log");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->mode, 0640);
  EXPECT_FALSE(file->isDir);
  auto dir = base::Stat(dir_ + "/a");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDir);

  auto names = base::ReadDirNames(dir_);
  ASSERT_TRUE(names) << names.error().Message();
  // b.log was made first, yet a is expected first: names come back sorted, without the dot entries
  // and with directories among the files.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b.log"}));
  EXPECT_EQ(base::ReadDirNames(dir_ + "/a").value(), std::vector<std::string>{});

  struct Case {
    base::Error err;
    std::string message;
    bool notExist;
  };
  const std::string missing = dir_ + "/missing";
  // The last row has the familiar words but no errno beneath them, so IsNotExist must be false;
  // the wrapped row has one further down and must be true.
  const Case cases[] = {
      {base::Stat(missing).error(), "stat " + missing + ": No such file or directory", true},
      {base::ReadDirNames(missing).error(), "open " + missing + ": No such file or directory", true},
      {base::ReadDirNames(dir_ + "/b.log").error(), "open " + dir_ + "/b.log: Not a directory", false},
      {base::Remove(missing), "remove " + missing + ": No such file or directory", true},
      {base::Wrap(base::ReadFile(missing).error(), "read settings"),
       "read settings: open " + missing + ": No such file or directory", true},
      {base::New("no such file or directory"), "no such file or directory", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(base::IsNotExist(c.err), c.notExist) << c.message;
  }
}

}  // namespace
