// Small synchronisation helpers that also wake on a Context's end.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace base {

// A one-request slot (a semaphore of one): Acquire waits until the slot is
// free or ctx ends; Release frees it. Waiters are served in no fixed order.
class Slot {
 public:
  // No error when the slot was taken; ctx.Err() (without taking it) when ctx ended
  // while the slot was busy. A free slot is taken whatever ctx says.
  Error Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Releases a taken Slot when it goes out of scope.
class SlotGuard {
 public:
  explicit SlotGuard(Slot& slot) : slot_(&slot) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { slot_->Release(); }

 private:
  Slot* slot_;
};

}  // namespace base
