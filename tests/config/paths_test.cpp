#include "config/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, DataDirComesFromTheEnvironmentVerbatim) {
  EnvGuard guard("QUILLMERE_TALLY_AGENT_DIR");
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
    if (c.env) {
      setenv("QUILLMERE_TALLY_AGENT_DIR", c.env, 1);
    } else {
      unsetenv("QUILLMERE_TALLY_AGENT_DIR");
    }
    EXPECT_EQ(config::DataDir(), c.dataDir);
    EXPECT_EQ(config::ConfigPath(), c.configPath);
    EXPECT_EQ(config::LogDir(), c.logDir);
  }
  EXPECT_EQ(config::JoinPath("/", "x"), "/x");
  EXPECT_EQ(config::JoinPath("/..", "x"), "/x");
  EXPECT_EQ(config::JoinPath("../a", "x"), "../a/x");
}

}  // namespace
