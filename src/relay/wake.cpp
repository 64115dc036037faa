#include "relay/wake.h"

#include "base/enum_text.h"

namespace relay {

namespace {

constexpr base::EnumText<WaitFor, 2> kWaitForTexts{{{
    {WaitFor::Unconfigured, "unconfigured"},
    {WaitFor::Retry, "retry"},
}}};

constexpr base::EnumText<WaitEnd, 3> kWaitEndTexts{{{
    {WaitEnd::Elapsed, "elapsed"},
    {WaitEnd::Woken, "woken"},
    {WaitEnd::Stopping, "stopping"},
}}};

}  // namespace

std::string_view WaitForText(WaitFor reason) { return kWaitForTexts.Text(reason); }

std::string_view WaitEndText(WaitEnd end) { return kWaitEndTexts.Text(end); }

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
