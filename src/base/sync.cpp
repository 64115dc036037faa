#include "base/sync.h"

namespace base {

Error Slot::Acquire(const Context& ctx) {
  Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (Error err = ctx.Err()) return err;
    if (!busy_) {
      busy_ = true;
      return {};
    }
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
