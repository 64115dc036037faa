// The handles of a curl client and the reaper of the idle ones.
//
// Connections live in the connection cache of a multi handle. With keep-alive
// the client keeps a pool of idle multi handles (each with its easy handle);
// a Do takes the one used most recently, so back-to-back requests ride the same
// connection, and a reaper thread closes handles left idle longer than
// idleTimeout. A multi handle is used by one thread at a time: curl does not
// support sharing one connection cache between threads that run transfers
// concurrently, so concurrent calls simply use different handles.
#include "net/curl_internal.h"

namespace net::internal {

namespace {

using namespace std::chrono_literals;
using base::Clock;

// How many idle handles (and so idle connection caches) a client keeps.
constexpr size_t kMaxIdleHandles = 8;

}  // namespace

HandlePool::HandlePool(bool keepAlive, std::chrono::nanoseconds idleTimeout)
    : keepAlive_(keepAlive), idleTimeout_(idleTimeout) {
  if (keepAlive_ && idleTimeout_ > 0ns) {
    reaper_ = std::jthread([this](const std::stop_token& stop) { reapIdle(stop); });
  }
}

std::unique_ptr<Handle> HandlePool::Acquire() {
  if (keepAlive_) {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (!h->multi || !h->easy) return nullptr;
  return h;
}

void HandlePool::Release(std::unique_ptr<Handle> h) {
  if (!keepAlive_) return;  // destroying the handle closes its connection
  std::unique_ptr<Handle> surplus;
  {
    std::lock_guard lock(mu_);
    h->idleSince = Clock::now();
    idle_.push_back(std::move(h));
    if (idle_.size() > kMaxIdleHandles) {
      surplus = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  cv_.notify_all();
}

void HandlePool::reapIdle(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      cv_.wait(lock, stop, [&] { return !idle_.empty(); });
      continue;
    }
    const Clock::time_point due = idle_.front()->idleSince + idleTimeout_;
    if (Clock::now() < due) {
      // Wakes early only to stop; a handle taken meanwhile just means a
      // later due time on the next round.
      cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    std::vector<std::unique_ptr<Handle>> expired;
    const Clock::time_point now = Clock::now();
    while (!idle_.empty() && idle_.front()->idleSince + idleTimeout_ <= now) {
      expired.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    lock.unlock();
    expired.clear();  // closing connections may write (TLS close_notify): not under the lock
    lock.lock();
  }
}

}  // namespace net::internal
