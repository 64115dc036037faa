#include "instance/lock.h"

#include <cstdlib>

namespace instance {

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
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

}  // namespace instance
