/*
 * Moves a held handle between Lock objects so that one owner remains, and forms lock names that
 * fit a length limit.
 */
#include "instance/lock.h"
#include "instance/internal.h"

#include <cstdlib>

#include <fmt/format.h>

namespace instance {

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Frees the lock held so far; overwriting its handle would leave it taken with no owner.
    Release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

const base::Error& ErrAlreadyRunning() {
  static const base::Error e = base::New("another Quillmere Tally Agent is already running on this computer");
  return e;
}

std::string AgentLockName() {
  const char* test = std::getenv(kTestLockEnv);
  if (test != nullptr && *test != '\0') return std::string("QuillmereTallyAgent-test-") + test;
  return "QuillmereTallyAgent";
}

std::string fitName(std::string_view name, size_t max) {
  if (name.size() <= max) return std::string(name);
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // "#" and 16 hex digits take 17 bytes, so max must be at least 17; with 107, 90 bytes of the
  // name remain.
  return fmt::format("{}#{:016x}", name.substr(0, max - 17), h);
}

}  // namespace instance
