#include "base/sync.h"

namespace base {

Error Slot::Acquire(const Context& ctx) {
  Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // A free slot is taken even by a caller whose context has just ended:
    // the failure to wait for is a busy slot, and the caller's own next step
    // notices its context.
    if (!busy_) {
      busy_ = true;
      return {};
    }
    if (Error err = ctx.Err()) return err;
    cv_.wait(lock);
  }
}

void Slot::Release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

}  // namespace base
