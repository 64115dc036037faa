// Small helpers shared by the test suites: a temporary directory, and
// guards that set an environment variable (the time zone, the data
// directory) for one test and put the old value back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qtatest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qta-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
// east of UTC).
class ZoneGuard : public EnvGuard {
 public:
  explicit ZoneGuard(const char* tz) : EnvGuard("TZ", tz) {}
};

}  // namespace qtatest
