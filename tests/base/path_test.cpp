// Paths held as UTF-8 text through std::filesystem and back: the parts of
// a path beyond ASCII (a letter with an accent, a character outside the
// Basic Multilingual Plane) come back as they went in, on both platforms.
#include <gtest/gtest.h>

#include <string>

#include "base/file.h"

namespace {

TEST(Path, UTF8GoesThroughFilesystemPathUnchanged) {
  struct Case {
    const char* path;
    const char* parent;
    const char* filename;
    const char* stem;
    const char* extension;
  };
  const Case cases[] = {
      {"data/agent.log", "data", "agent.log", "agent", ".log"},
      {"donn\xc3\xa9"
       "es/agent.log",
       "donn\xc3\xa9"
       "es",
       "agent.log", "agent", ".log"},
      {"d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80/caf\xc3\xa9.json", "d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80",
       "caf\xc3\xa9.json", "caf\xc3\xa9", ".json"},
      {"\xe2\x82\xb9/\xf0\x9f\x98\x80\xf0\x9f\x98\x80.\xc3\xa9", "\xe2\x82\xb9",
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80.\xc3\xa9", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", ".\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::filesystem::path p = base::PathFromUTF8(c.path);
    EXPECT_EQ(base::UTF8FromPath(p), c.path);
    EXPECT_EQ(base::UTF8FromPath(p.parent_path()), c.parent);
    EXPECT_EQ(base::UTF8FromPath(p.filename()), c.filename);
    EXPECT_EQ(base::UTF8FromPath(p.stem()), c.stem);
    EXPECT_EQ(base::UTF8FromPath(p.extension()), c.extension);
    EXPECT_EQ(base::UTF8FromPath(base::PathFromUTF8(c.parent) / base::PathFromUTF8(c.filename)),
              base::UTF8FromPath(p.parent_path() / p.filename()));
  }
}

}  // namespace
