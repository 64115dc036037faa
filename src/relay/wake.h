// The relay loop's wake signal and the one wait that watches it together
// with a timer and the loop's context.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/context.h"

namespace relay {

// What ended a wait.
enum class Fired { Timer, Wake, Stop };

// Why the poll loop waits, and how its wait ended; their words go into the
// loop's log lines.
enum class WaitFor { Unconfigured, Retry };
enum class WaitEnd { Elapsed, Woken, Stopping };
std::string_view WaitForText(WaitFor reason);
std::string_view WaitEndText(WaitEnd end);

// Holds at most one pending wake-up. Wake never blocks; a wait that watches
// the signal uses the pending wake-up up.
class WakeSignal {
 public:
  void Wake();

  // Blocks until timer ends, ctx ends, or (with watchWake) a wake-up is
  // pending; when several are ready at once, ctx wins, then the wake-up.
  // Without watchWake a pending wake-up stays pending.
  Fired Wait(const base::Context& ctx, const base::Context& timer, bool watchWake);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace relay
