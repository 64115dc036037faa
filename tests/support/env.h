// Guards that set an environment variable (the time zone, the agent's data
// directory) for one test and put the old value back, and the agent's
// test-only lock name.
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// Sets (or, with a null value, removes) an environment variable while it lives.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~EnvGuard() { Set(old_ ? old_->c_str() : nullptr); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value ? value : "");  // "" removes the variable
#else
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
#endif
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The local time zone for one test, e.g. "XYZ-5:30" (five and a half hours
// east of UTC); null for the computer's own zone.
class ZoneGuard : public EnvGuard {
 public:
  explicit ZoneGuard(const char* tz) : EnvGuard("TZ", tz) {}
};

// The variable that gives an agent a lock of its own instead of the
// computer's (instance::kTestLockEnv).
inline constexpr const char* kAgentTestLockEnv = "QUILLMERE_TALLY_AGENT_TEST_LOCK";

// A lock name for the agents that this test process starts: "<tag>-<pid>".
// Every test case runs in a process of its own, so tests that run at the
// same time (and a real agent on this computer) never refuse each other,
// while two agents of one test still do.
inline std::string AgentTestLock(std::string_view tag) { return std::string(tag) + "-" + std::to_string(::getpid()); }

}  // namespace testsupport
