// The agent's lock under a name of this test process, so that tests never
// meet a real agent's lock nor each other's, and a data directory of its
// own.
#pragma once

#include <unistd.h>  // getpid; MinGW has it too

#include <string>

#include "instance/internal.h"
#include "instance/lock.h"
#include "support/env.h"
#include "support/fixtures.h"

inline constexpr const char* kRefusal = "another Quillmere Tally Agent is already running on this computer";

class AgentLock {
 public:
  AgentLock()
      : name_("instance-" + std::to_string(getpid())),
        lock_(instance::kTestLockEnv, name_.c_str()),
        dir_("QUILLMERE_TALLY_AGENT_DIR", tmp_.Path().string().c_str()) {}
  void UseName(const std::string& name) { lock_.Set(name.c_str()); }
  void UseDir(const std::string& dir) { dir_.Set(dir.c_str()); }
  const std::string& name() const { return name_; }
  std::string dir() const { return tmp_.Path().string(); }

 private:
  testsupport::TempDir tmp_;
  std::string name_;
  testsupport::EnvGuard lock_, dir_;
};
