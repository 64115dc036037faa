// Guards that set an environment variable (the time zone, the agent's data
// directory) for one test and put the old value back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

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
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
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

}  // namespace testsupport
