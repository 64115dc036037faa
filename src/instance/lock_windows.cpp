// Windows: a lock is a named mutex that exists while a handle to it is open.
// It is never waited on or owned; its existence is the lock. The system
// closes the handle when the process ends, however it ends, so a crashed
// agent never leaves a stale lock behind.
#include "base/platform_windows.h"

#include <cerrno>

#include <fmt/format.h>

#include "instance/internal.h"
#include "instance/lock.h"

namespace instance {

void Lock::Release() {
  if (handle_ == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

base::Result<Lock> acquire(std::string_view name) {
  // A name with a NUL cannot reach the system whole.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(base::FromErrno(EINVAL, "invalid argument"));
  HANDLE h = CreateMutexW(nullptr, FALSE, base::win::Wide(fitName(name, MAX_PATH - 1)).c_str());
  DWORD code = GetLastError();
  // The mutex exists already (another copy holds it), or it exists and this
  // process may not open it: the service's mutex, made by LocalSystem, as
  // an ordinary user sees it.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    if (h != nullptr) CloseHandle(h);
    return std::unexpected(ErrAlreadyRunning());
  }
  if (h == nullptr) return std::unexpected(base::Wrap(base::OSError(static_cast<int>(code)), "instance lock"));
  return Lock(reinterpret_cast<intptr_t>(h));
}

base::Result<Lock> Acquire() { return acquire("Global\\" + AgentLockName()); }

base::Result<Lock> AcquireNamed(std::string_view name) {
  return acquire(fmt::format("Local\\QuillmereTallyAgent-{}", name));
}

}  // namespace instance
