#include <zlib.h>

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "logging/writer.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

using testsupport::kModeBits;

std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string numbered(int i) {
  std::string s = "line " + std::to_string(1000 + i) + " ";
  s.resize(29, '.');
  return s + "\n";  // 30 bytes
}

std::string backupStamp(base::Time t) {
  base::CivilTime c = base::UTC(t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.000", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

TEST(RotatingFile, RotatesBySizeCompressesAndLosesNothing) {
  ZoneGuard zone("XYZ-5:30");  // rotated names must still carry UTC
  TempDir dir;
  base::Time start = base::Now();
  std::string want;
  {
    logging::RotatingFile file(dir / "agent.log", {.maxBytes = 100, .maxBackups = 0, .maxAge = 0h, .compress = true});
    for (int i = 0; i < 30; ++i) {
      ASSERT_FALSE(file.Write(numbered(i)));
      want += numbered(i);
    }
    ASSERT_FALSE(file.Close());
    ASSERT_FALSE(file.Write(numbered(30))) << "a write after Close opens the file again";
    want += numbered(30);
  }
  std::vector<std::string> names = listDir(dir.Path().string());
  ASSERT_EQ(names.size(), 11u);  // ten rotated files of three lines and the current one
  EXPECT_EQ(names.back(), "agent.log");
  std::regex pattern(R"(agent-(\d{4}-\d\d-\d\dT\d\d-\d\d)-\d\d\.\d{3}\.log\.gz)");
  std::string got;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[i], m, pattern)) << names[i];
    std::string near = backupStamp(start).substr(0, 13), now = backupStamp(base::Now()).substr(0, 13);
    EXPECT_TRUE(m[1].str().starts_with(near) || m[1].str().starts_with(now)) << names[i] << " is not UTC";
    std::string part = gunzip(dir / names[i]);
    EXPECT_EQ(part.size(), 90u);
    got += part;
  }
  got += base::ReadFile(dir / "agent.log").value();
  EXPECT_EQ(got, want);
  if (kModeBits) {
    EXPECT_EQ(base::Stat(dir / "agent.log").value().mode, 0600);
  }
}

TEST(RotatingFile, KeepsAtMostMaxBackupsTheNewest) {
  TempDir dir;
  logging::RotatingFile file(dir / "agent.log", {.maxBytes = 60, .maxBackups = 2, .maxAge = 0h, .compress = false});
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(file.Write(numbered(i)));
  ASSERT_FALSE(file.Close());
  std::vector<std::string> names = listDir(dir.Path().string());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(base::ReadFile(dir / names[0]).value(), numbered(14) + numbered(15));
  EXPECT_EQ(base::ReadFile(dir / names[1]).value(), numbered(16) + numbered(17));
  EXPECT_EQ(base::ReadFile(dir / "agent.log").value(), numbered(18) + numbered(19));
}

TEST(RotatingFile, OpeningAppendsAndPrunesOldFilesByTheTimeInTheirNames) {
  TempDir dir;
  std::string recent = "agent-" + backupStamp(base::Now() - 24h) + ".log";
  std::string recentGz = "agent-" + backupStamp(base::Now() - 48h) + ".log.gz";
  for (std::string name : {"agent-2020-01-01T00-00-00.000.log", "agent-2020-01-02T00-00-00.000.log.gz",
                           "agent-notatime.log", "other.log"}) {
    ASSERT_FALSE(base::WriteFile(dir / name, "old\n", 0600));
  }
  ASSERT_FALSE(base::WriteFile(dir / recent, "recent\n", 0644));
  ASSERT_FALSE(base::WriteFile(dir / recentGz, "not really gzip\n", 0600));
  ASSERT_FALSE(base::WriteFile(dir / "agent.log", "before restart\n", 0600));
  {
    logging::RotatingFile file(dir / "agent.log");
    ASSERT_FALSE(file.Write("after restart\n"));
    ASSERT_FALSE(file.Close());
  }
  EXPECT_EQ(listDir(dir.Path().string()),
            (std::vector<std::string>{recentGz, recent + ".gz", "agent-notatime.log", "agent.log", "other.log"}));
  EXPECT_EQ(base::ReadFile(dir / "agent.log").value(), "before restart\nafter restart\n");
  EXPECT_EQ(gunzip(dir / (recent + ".gz")), "recent\n");
  if (kModeBits) {
    EXPECT_EQ(base::Stat(dir / (recent + ".gz")).value().mode, 0644) << "the compressed file keeps the mode";
  }
}

TEST(RotatingFile, ALineLongerThanTheLimitGoesInWholeOnItsOwn) {
  TempDir dir;
  ASSERT_FALSE(base::WriteFile(dir / "agent.log", "existing\n", 0600));
  std::string big(200, 'b');
  big += "\n";
  {
    logging::RotatingFile file(dir / "agent.log", {.maxBytes = 50, .maxBackups = 0, .maxAge = 0h, .compress = false});
    ASSERT_FALSE(file.Write(big));
    ASSERT_FALSE(file.Write("next\n"));
    ASSERT_FALSE(file.Close());
  }
  std::vector<std::string> names = listDir(dir.Path().string());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(base::ReadFile(dir / names[0]).value(), "existing\n");
  EXPECT_EQ(base::ReadFile(dir / names[1]).value(), big);
  EXPECT_EQ(base::ReadFile(dir / "agent.log").value(), "next\n");
}

// A clock set back (or a wrong clock corrected) leaves rotated files named
// in the future. The file rotated next must still count as the newest: the
// names keep the order in which the files were made, so pruning never
// removes it in their place, also when the writer starts anew beside them.
TEST(RotatingFile, AClockSetBackNeverPrunesTheFileJustRotated) {
  TempDir dir;
  const std::vector<std::string> future = {"agent-2035-01-01T00-00-00.000.log", "agent-2035-01-02T00-00-00.000.log",
                                           "agent-2035-01-03T00-00-00.000.log"};
  for (const std::string& name : future) ASSERT_FALSE(base::WriteFile(dir / name, name + "\n", 0600));
  for (int run = 0; run < 2; ++run) {
    logging::RotatingFile file(dir / "agent.log",
                               {.maxBytes = 60, .maxBackups = 3, .maxAge = 24h * 30, .compress = false});
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(file.Write(numbered(run * 4 + i)));
    ASSERT_FALSE(file.Close());
  }
  // Three rotations, each named just after the newest name there; the
  // three newest are kept, which are the three made last.
  EXPECT_EQ(listDir(dir.Path().string()),
            (std::vector<std::string>{"agent-2035-01-03T00-00-00.001.log", "agent-2035-01-03T00-00-00.002.log",
                                      "agent-2035-01-03T00-00-00.003.log", "agent.log"}));
  EXPECT_EQ(base::ReadFile(dir / "agent-2035-01-03T00-00-00.001.log").value(), numbered(0) + numbered(1));
  EXPECT_EQ(base::ReadFile(dir / "agent-2035-01-03T00-00-00.002.log").value(), numbered(2) + numbered(3));
  EXPECT_EQ(base::ReadFile(dir / "agent-2035-01-03T00-00-00.003.log").value(), numbered(4) + numbered(5));
  EXPECT_EQ(base::ReadFile(dir / "agent.log").value(), numbered(6) + numbered(7));
}

// The log's folder deleted while the agent runs: the next line starts a new
// file where the log belongs instead of going into the deleted one.
TEST(RotatingFile, AFileDeletedUnderTheWriterIsStartedAgain) {
  TempDir dir;
  logging::RotatingFile file(dir / "logs/agent.log");
  ASSERT_FALSE(file.Write("before\n"));
  std::error_code ec;
  std::filesystem::remove_all(dir / "logs", ec);
  if (ec) {
    // Wine, like Windows before 10 version 1903, keeps a deleted file that
    // is still open, and so its folder, until the file is closed.
    GTEST_SKIP() << "the folder of an open file cannot be deleted here: " << ec.message();
  }
  ASSERT_FALSE(file.Write("after\n"));
  ASSERT_FALSE(file.Close());
  EXPECT_EQ(base::ReadFile(dir / "logs/agent.log").value_or("<missing>"), "after\n");
}

}  // namespace
