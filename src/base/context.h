// The call context: cancellation plus an optional deadline, shared by handle.
// Every call that may block takes a const Context&. Derived contexts end when
// their parent ends; a deadline ends a context with ErrDeadlineExceeded, a cancel
// function with ErrCanceled. Deadlines run on the monotonic clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace internal {
struct ContextState;
}

// Keeps an OnDone callback registered while it lives. Destroying it
// unregisters the callback; if the callback is running on another thread at
// that moment, the destructor waits for it to finish (so the callback may use
// whatever the owner of the Registration owns).
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit Registration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

class Context {
 public:
  // The background context: never ends, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // No error while the context runs; ErrCanceled() or ErrDeadlineExceeded() once it ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The moment the context ends by itself, if it has one.
  std::optional<Clock::time_point> Deadline() const;

  // Calls fn once when the context ends: at once, on this thread, if it has
  // already ended; else on the thread that ends it. Never for Background.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context ends (true) or the time passes (false).
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context ends; forever for Background.
  void Wait() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

using CancelFunc = std::function<void()>;

// A child that ends with its parent or when cancel is called. Calling cancel
// more than once is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (the parent's, if that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A detached context: it never ends and has no deadline, whatever its parent
// does (used to post a last result while the agent stops).
Context WithoutCancel(const Context& parent);

// Sleeps for d or until ctx ends; returns ctx.Err() when it ended first.
Error Sleep(const Context& ctx, Duration d);

}  // namespace base
