// The log's files on Windows: who may read them is their access list, which
// rotation and compression must not widen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "base/file.h"
#include "logging/writer.h"
#include "support/access_windows.h"
#include "support/fixtures.h"

namespace {

// The log is the owner's alone (the system and the administrators, when it
// is the service's): so is every file that rotation makes, the new log and
// the compressed old ones, whatever the folder would let others read.
TEST(RotatingFileWindows, RotatedAndCompressedFilesStayTheOwnersAlone) {
  const std::set<std::string> systemAdminsAndMe = {"S-1-5-18", "S-1-5-32-544", testsupport::currentUserSID()};
  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFile(dir / "agent.log", "from before\n", 0600));
  {
    logging::RotatingFile file(dir / "agent.log", {.maxBytes = 40, .maxBackups = 5, .maxAge = {}, .compress = true});
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(file.Write("a line of the log, number " + std::to_string(i) + "\n"));
    ASSERT_FALSE(file.Close());  // waits for the compression
  }
  int files = 0, compressed = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    ++files;
    if (name.ends_with(".gz")) ++compressed;
    const testsupport::Access a = testsupport::accessOf(e.path().string());
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(std::ranges::all_of(a.allowed, [&](const std::string& sid) { return systemAdminsAndMe.contains(sid); }))
        << testing::PrintToString(a.allowed);
  }
  EXPECT_GE(files, 3);
  EXPECT_GE(compressed, 1);
}

}  // namespace
