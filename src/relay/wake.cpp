#include "relay/wake.h"

namespace relay {

void WakeSignal::Wake() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

Fired WakeSignal::Wait(const base::Context& ctx, const base::Context& timer, bool watchWake) {
  // The two contexts nudge the condition variable when they end. Registered
  // before the lock is taken (a context that already ended calls back at
  // once) and unregistered after it is released (unregistering waits for a
  // callback in flight, which takes the lock).
  auto nudge = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  base::Registration onStop = ctx.OnDone(nudge);
  base::Registration onTimer = timer.OnDone(nudge);

  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.Done()) return Fired::Stop;
    if (watchWake && pending_) {
      pending_ = false;
      return Fired::Wake;
    }
    if (timer.Done()) return Fired::Timer;
    cv_.wait(lock);
  }
}

}  // namespace relay
