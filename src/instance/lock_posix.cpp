// Linux: a lock is a unix socket bound to a name in the abstract namespace.
// Binding a name that a live socket holds fails with EADDRINUSE; the kernel
// frees the name when the socket closes, also when the process dies, so a
// crashed agent never leaves a stale lock behind.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "instance/internal.h"
#include "instance/lock.h"

namespace instance {

void Lock::Release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

base::Result<Lock> acquire(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(base::FromErrno(EINVAL));
  std::string sock = fitName(name, sizeof(sockaddr_un::sun_path) - 1);  // less the leading NUL
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::Wrap(base::FromErrno(errno), "instance lock"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, sock.data(), sock.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sock.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return std::unexpected(ErrAlreadyRunning());
    return std::unexpected(base::Wrap(base::FromErrno(e), "instance lock"));
  }
  return Lock(fd);
}

base::Result<Lock> Acquire() { return acquire(AgentLockName()); }

base::Result<Lock> AcquireNamed(std::string_view name) {
  return acquire(fmt::format("QuillmereTallyAgent-{}:uid={}", name, ::getuid()));
}

}  // namespace instance
