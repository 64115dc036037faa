// The instance lock: only one agent runs at a time (the service or a console
// copy), and only one tray icon per session. A held lock is an operating
// system object that disappears when the process ends, however it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace instance {

// A held lock. Releasing happens exactly once: by Release, or when the
// last owner of the lock (it moves, never copies) is destroyed.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  bool Held() const { return handle_ != kNone; }
  // Frees the lock for the next process; does nothing the second time.
  void Release();

 private:
  friend base::Result<Lock> acquire(std::string_view name);
  static constexpr intptr_t kNone = -1;
  explicit Lock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;  // a socket descriptor (Linux), a mutex HANDLE (Windows)
};

// The error for a lock that another process holds: "another Quillmere Tally
// Agent is already running on this computer".
const base::Error& ErrAlreadyRunning();

// The agent's lock, one per computer whatever the data directory: two
// agents would send Tally requests at the same time, which the one-request
// slot exists to prevent. On Windows the mutex Global\QuillmereTallyAgent;
// on Linux an abstract unix socket of that name (a test's agents take a
// name of their own: instance/internal.h).
base::Result<Lock> Acquire();

// A lock of the current session (Windows: Local\QuillmereTallyAgent-<name>;
// Linux: the current user) for name, e.g. "tray".
base::Result<Lock> AcquireNamed(std::string_view name);

}  // namespace instance
