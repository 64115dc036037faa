// base's Windows side: files under non-ASCII paths through the wide API,
// the system's error texts, the host name and the random source (local time:
// time_test.cpp, which runs here too).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "base/file.h"
#include "base/sys.h"
#include "support/access_windows.h"
#include "support/fixtures.h"

namespace {

using testsupport::Access;
using testsupport::accessOf;
using testsupport::currentUserSID;
using testsupport::underWine;

// A UTF-8 path becomes the UTF-16 the wide API takes (not the ANSI code
// page's reading of its bytes), and an environment variable set through
// the wide API comes back whole as UTF-8.
TEST(FileWindows, PathsAndTheEnvironmentAreUTF8OverTheWideAPI) {
  const std::string utf8 =
      "C:\\donn\xc3\xa9"
      "es \xf0\x9f\x98\x80\\config.json";
  const std::wstring wide = L"C:\\donn\u00e9es \U0001F600\\config.json";
  EXPECT_EQ(base::PathFromUTF8(utf8).native(), wide);
  EXPECT_EQ(base::UTF8FromPath(std::filesystem::path(wide)), utf8);
  EXPECT_EQ(base::UTF8FromPath(std::filesystem::path(wide).parent_path()),
            "C:\\donn\xc3\xa9"
            "es \xf0\x9f\x98\x80");

  const wchar_t* name = L"QTA_TEST_WIDE_VARIABLE";
  ASSERT_TRUE(SetEnvironmentVariableW(name, wide.c_str()));
  EXPECT_EQ(base::Getenv("QTA_TEST_WIDE_VARIABLE"), utf8);
  // Longer than the first buffer the lookup tries.
  const std::wstring longValue(1000, L'\u00e9');
  ASSERT_TRUE(SetEnvironmentVariableW(name, longValue.c_str()));
  std::string longUTF8;
  for (int i = 0; i < 1000; ++i) longUTF8 += "\xc3\xa9";
  EXPECT_EQ(base::Getenv("QTA_TEST_WIDE_VARIABLE"), longUTF8);
  ASSERT_TRUE(SetEnvironmentVariableW(name, nullptr));
  EXPECT_EQ(base::Getenv("QTA_TEST_WIDE_VARIABLE"), "");
}

TEST(FileWindows, WideNamesWriteReadListRenameRemove) {
  testsupport::TempDir dir;
  const std::string folder = dir / "caf\xc3\xa9 \xe2\x82\xb9";
  ASSERT_FALSE(base::MkdirAll(folder + "\\a/b", 0755));
  const std::string file = folder + "\\a\\\xf0\x9f\x98\x80.txt";
  ASSERT_FALSE(base::WriteFile(file, std::string("x\0y\r\n", 5), 0600));
  EXPECT_EQ(base::ReadFile(file).value(), std::string("x\0y\r\n", 5));
  EXPECT_EQ(base::Stat(file).value().size, 5);
  EXPECT_FALSE(base::Stat(file).value().isDir);
  EXPECT_TRUE(base::Stat(folder + "\\a").value().isDir);
  EXPECT_EQ(base::ReadDirNames(folder + "\\a").value(), (std::vector<std::string>{"b", "\xf0\x9f\x98\x80.txt"}));

  // Appends land at the end; a rename replaces what is there.
  auto f = base::OpenFile(file, base::kOpenAppend | base::kOpenCreate, 0600);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_FALSE(f->Write("z"));
  ASSERT_FALSE(f->Close());
  ASSERT_FALSE(base::WriteFile(folder + "\\other", "old", 0600));
  ASSERT_FALSE(base::Rename(file, folder + "\\other"));
  EXPECT_EQ(base::ReadFile(folder + "\\other").value(), std::string("x\0y\r\nz", 6));
  ASSERT_FALSE(base::Remove(folder + "\\other"));
  ASSERT_FALSE(base::Remove(folder + "\\a\\b"));  // an empty folder
  EXPECT_EQ(base::ReadDirNames(folder + "\\a").value(), std::vector<std::string>{});
}

// A file made for its owner alone (the settings file, its sealed secret)
// is closed to the computer's other users, whatever its folder allows; a
// file made for everyone to read keeps its folder's list.
TEST(FileWindows, AFileMadeForItsOwnerAloneShutsOutOtherUsers) {
  const std::set<std::string> systemAdminsAndMe = {"S-1-5-18", "S-1-5-32-544", currentUserSID()};
  auto onlyThose = [&](const Access& a) {
    return std::ranges::all_of(a.allowed, [&](const std::string& sid) { return systemAdminsAndMe.contains(sid); });
  };
  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFile(dir / "config.json", "{}", 0600));
  Access owner = accessOf(dir / "config.json");
  ASSERT_TRUE(owner.ok);
  EXPECT_TRUE(onlyThose(owner)) << testing::PrintToString(owner.allowed);
  EXPECT_TRUE(owner.allowed.contains(currentUserSID()));
  if (!underWine()) {
    EXPECT_TRUE(owner.isProtected) << "the folder's list still reaches the file";
  }

  // Replacing the file by a rename, as every save does, carries the list.
  ASSERT_FALSE(base::WriteFile(dir / "config.json.tmp", "{\"a\":1}", 0600));
  ASSERT_FALSE(base::Rename(dir / "config.json.tmp", dir / "config.json"));
  EXPECT_TRUE(onlyThose(accessOf(dir / "config.json")));

  ASSERT_FALSE(base::WriteFile(dir / "shared.txt", "x", 0644));
  Access shared = accessOf(dir / "shared.txt");
  ASSERT_TRUE(shared.ok);
  EXPECT_FALSE(onlyThose(shared)) << "a file for everyone to read was closed: "
                                  << testing::PrintToString(shared.allowed);
}

TEST(FileWindows, MissingFilesAndFoldersAreNotExistWithTheSystemsText) {
  testsupport::TempDir dir;
  const std::string missing = dir / "nope.json";
  auto read = base::ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::IsNotExist(read.error()));
  EXPECT_EQ(read.error().Message(), "open " + missing + ": " + base::OSError(ERROR_FILE_NOT_FOUND).Message());
  auto inMissingFolder = base::ReadFile(dir / "no\\such.json");
  ASSERT_FALSE(inMissingFolder);
  EXPECT_TRUE(base::IsNotExist(inMissingFolder.error()));
  EXPECT_TRUE(base::IsNotExist(base::Stat(missing).error()));

  // Other failures are not "missing": a folder where a file should be.
  ASSERT_FALSE(base::MkdirAll(dir / "folder", 0755));
  auto notAFile = base::WriteFile(dir / "folder", "x", 0600);
  ASSERT_TRUE(notAFile);
  EXPECT_FALSE(base::IsNotExist(notAFile));
  ASSERT_FALSE(base::WriteFile(dir / "file", "x", 0600));
  EXPECT_TRUE(base::MkdirAll(dir / "file", 0755));
  EXPECT_FALSE(base::ReadDirNames(dir / "file"));
}

TEST(SysWindows, HostNameRandomAndErrors) {
  EXPECT_FALSE(base::Hostname().empty());
  EXPECT_STREQ(base::PlatformOS(), "windows");

  std::set<std::string> seen;
  for (size_t n : {0, 1, 16, 4096}) {
    auto bytes = base::RandomBytes(n);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(bytes->size(), n);
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(*bytes).second);
    }
  }

  // The system's own text, without its line break ("Access is denied." on
  // Windows, "Access denied." under Wine).
  const std::string denied = base::OSError(ERROR_ACCESS_DENIED).Message();
  EXPECT_TRUE(denied.starts_with("Access ") && denied.ends_with("denied.")) << denied;
  EXPECT_TRUE(base::HasSysError(base::OSError(ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED));
}

}  // namespace
