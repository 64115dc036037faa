#include "base/platform_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "config/paths.h"
#include "support/env.h"

namespace {

TEST(PathsWindows, DataDirIsUnderProgramDataUnlessTheEnvironmentNamesOne) {
  testsupport::EnvGuard env("QUILLMERE_TALLY_AGENT_DIR", nullptr);
  testsupport::EnvGuard programData("ProgramData", "D:\\Shared Data");
  EXPECT_EQ(config::DataDir(), "D:\\Shared Data\\QuillmereTallyAgent");
  EXPECT_EQ(config::ConfigPath(), "D:\\Shared Data\\QuillmereTallyAgent\\config.json");
  EXPECT_EQ(config::LogDir(), "D:\\Shared Data\\QuillmereTallyAgent\\logs");

  env.Set("C:\\agent\\..\\data/x");
  EXPECT_EQ(config::DataDir(), "C:\\agent\\..\\data/x");
  EXPECT_EQ(config::ConfigPath(), "C:\\data\\x\\config.json");

  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"C:\\", "x", "C:\\x"},     {"C:\\..", "x", "C:\\x"},
      {"C:", "x", "C:\\x"},       {"\\\\server\\share\\a\\..\\..", "x", "\\\\server\\share\\x"},
      {"..\\a", "x", "..\\a\\x"}, {"a/b/", "c", "a\\b\\c"},
  };
  for (const Case& c : cases) EXPECT_EQ(config::JoinPath(c.dir, c.name), c.joined) << c.dir;
}

// Folders named outside the ANSI code page, set through the wide API (as
// Explorer or a service's environment sets them): the data folder is read
// whole, as UTF-8.
TEST(PathsWindows, DataDirIsReadThroughTheWideAPI) {
  testsupport::EnvGuard env("QUILLMERE_TALLY_AGENT_DIR", nullptr);
  testsupport::EnvGuard programData("ProgramData", nullptr);
  const std::string folder =
      "D:\\donn\xc3\xa9"
      "es \xf0\x9f\x98\x80";
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", L"D:\\donn\u00e9es \U0001F600"));
  EXPECT_EQ(config::DataDir(), folder + "\\QuillmereTallyAgent");
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLMERE_TALLY_AGENT_DIR", L"D:\\donn\u00e9es \U0001F600"));
  EXPECT_EQ(config::DataDir(), folder);
  EXPECT_EQ(config::ConfigPath(), folder + "\\config.json");
  EXPECT_EQ(config::LogDir(), folder + "\\logs");
}

}  // namespace
