#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {
namespace internal {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::stop_source source;
  // Ends this context when the parent ends. Destroyed first in the destructor,
  // which waits for a parent callback that is running on another thread.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  uint64_t timerID = 0;

  ~ContextState();
  void End(const Error& e);
};

namespace {

// One thread ends contexts at their deadlines, so that waiters and OnDone
// callbacks wake at the deadline without polling. There is one, for the
// life of the process (timers()).
class DeadlineTimers {
 public:
  DeadlineTimers() : thread_([this] { loop(); }) {}

  uint64_t Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    uint64_t id = ++lastID_;
    queue_.emplace(Key{when, id}, std::move(s));
    ++changes_;
    cv_.notify_all();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      const Clock::time_point due = first->first.first;  // a copy: the entry may go while we wait
      if (Clock::now() < due) {
        // Wake early when an earlier deadline is added.
        const uint64_t seen = changes_;
        cv_.wait_until(lock, due, [&] { return changes_ != seen; });
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> queue_;
  uint64_t lastID_ = 0;
  uint64_t changes_ = 0;
  std::jthread thread_;
};

// Made on first use and never destroyed: its thread must not be stopped
// from the process's exit. Joining it there deadlocked the program's exit
// on Windows: the C library runs the exit handlers under its exit lock,
// and the thread, leaving its wait, made the C++ library's first wait pool,
// whose registration for exit waits for that same lock. Left alone, the
// thread ends with the process, which may also still end contexts (the
// destructor of one made during exit finds its timers here).
DeadlineTimers& timers() {
  static DeadlineTimers& t = *new DeadlineTimers;
  return t;
}

}  // namespace

ContextState::~ContextState() {
  parentLink.reset();
  if (timerID != 0) timers().Remove(*deadline, timerID);
}

void ContextState::End(const Error& e) {
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = e;
  }
  // Callbacks (children, OnDone) run before waiters wake, so a waiter that
  // sees the end also sees everything that hangs off it ended.
  source.request_stop();
  cv.notify_all();
}

}  // namespace internal

using internal::ContextState;

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return {};
  return Registration(std::make_unique<Registration::Callback>(s_->source.get_token(), std::move(fn)));
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, t, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

namespace {

std::shared_ptr<ContextState> child(const Context& parent, const std::shared_ptr<ContextState>& parentState) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent.Deadline();
  if (parentState) {
    ContextState* raw = s.get();
    s->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
        parentState->source.get_token(), std::function<void()>([raw, parentState] {
          std::lock_guard lock(parentState->mu);  // parentState->err is set before request_stop
          Error e = parentState->err;
          // End outside the parent's lock would be tidier, but End only takes
          // the child's own lock, and locks are always taken parent first.
          raw->End(e ? e : ErrCanceled());
        }));
    // The parent may have set its error but not yet run its callbacks.
    if (Error e = parent.Err()) s->End(e);
  }
  return s;
}

}  // namespace

// The parent's state is reachable only through the Context's private member;
// these two are friends for that.
std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = child(parent, parent.s_);
  std::weak_ptr<ContextState> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->End(ErrCanceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = child(parent, parent.s_);
  std::weak_ptr<ContextState> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->End(ErrCanceled());
  };
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (Clock::now() >= deadline) {
      s->End(ErrDeadlineExceeded());
    } else {
      s->timerID = internal::timers().Add(deadline, s);
    }
  }
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context(); }

Error Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace base
