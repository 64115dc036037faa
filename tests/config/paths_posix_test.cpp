#include "config/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/env.h"

namespace {

TEST(Paths, DataDirComesFromTheEnvironmentVerbatim) {
  testsupport::EnvGuard env("QUILLMERE_TALLY_AGENT_DIR", nullptr);
  struct Case {
    const char* env;  // null: unset
    const char* dataDir;
    const char* configPath;
    const char* logDir;
  };
  const Case cases[] = {
      {"/srv/qta", "/srv/qta", "/srv/qta/config.json", "/srv/qta/logs"},
      {"/srv//qta/", "/srv//qta/", "/srv/qta/config.json", "/srv/qta/logs"},
      {"./data", "./data", "data/config.json", "data/logs"},
      {"/srv/a/../b", "/srv/a/../b", "/srv/b/config.json", "/srv/b/logs"},
      {"", "/var/lib/quillmere-tally-agent", "/var/lib/quillmere-tally-agent/config.json",
       "/var/lib/quillmere-tally-agent/logs"},
      {nullptr, "/var/lib/quillmere-tally-agent", "/var/lib/quillmere-tally-agent/config.json",
       "/var/lib/quillmere-tally-agent/logs"},
  };
  for (const Case& c : cases) {
    env.Set(c.env);
    EXPECT_EQ(config::DataDir(), c.dataDir);
    EXPECT_EQ(config::ConfigPath(), c.configPath);
    EXPECT_EQ(config::LogDir(), c.logDir);
  }
  EXPECT_EQ(config::JoinPath("/", "x"), "/x");
  EXPECT_EQ(config::JoinPath("/..", "x"), "/x");
  EXPECT_EQ(config::JoinPath("../a", "x"), "../a/x");
}

}  // namespace
