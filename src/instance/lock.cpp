#include "instance/lock.h"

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

}  // namespace instance
