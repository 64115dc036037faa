// The console's sockets on Winsock. Waits are WSAPoll over the socket and a
// wake socket: a UDP socket on 127.0.0.1 connected to itself, which a
// datagram makes readable. Winsock has neither pipes that WSAPoll can watch
// nor a shutdown that wakes a wait in another thread, so every wait that
// must end early has a wake socket: the listener's, and one per connection
// (made on its first wait, gone with CloseSocket), which ShutdownSocket
// rings.
#include "base/platform_windows.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ui/socket.h"

namespace ui {

namespace {

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

base::Error socketError(int code) { return base::OSError(code); }

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A UDP socket on 127.0.0.1 that sends to itself: Wake makes it readable,
// Drain empties it.
class WakeSocket {
 public:
  WakeSocket() {
    startWinsock();
    s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s_ == INVALID_SOCKET) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    if (::bind(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::connect(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !setNonBlocking(s_)) {
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  ~WakeSocket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  bool Ok() const { return s_ != INVALID_SOCKET; }
  SOCKET Socket() const { return s_; }
  void Wake() const {
    char b = 1;
    (void)::send(s_, &b, 1, 0);
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Waits for events on fds; false when WSAPoll fails.
bool pollFor(WSAPOLLFD* fds, ULONG n, int timeoutMS) { return WSAPoll(fds, n, timeoutMS) >= 0; }

// The poll time-out that ends at deadline (-1: none); nothing once it passed.
std::optional<int> timeoutUntil(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// What ShutdownSocket ended, and how to wake the waits on it.
struct Connection {
  WakeSocket wake;
  std::atomic<bool> shut{false};
};

std::mutex connectionsMu;
std::map<SOCKET, std::shared_ptr<Connection>> connections;  // guarded by connectionsMu

std::shared_ptr<Connection> connectionOf(SOCKET s) {
  std::lock_guard lock(connectionsMu);
  auto& c = connections[s];
  if (!c) c = std::make_shared<Connection>();
  return c;
}

// Waits until fd shows one of events, the deadline passes or the connection
// is shut down. The revents of fd; 0 after the deadline; -1 when shut down
// or the wait failed.
int waitFor(SOCKET fd, short events, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  std::shared_ptr<Connection> c = connectionOf(fd);
  for (;;) {
    if (c->shut) return -1;
    std::optional<int> timeoutMS = timeoutUntil(deadline);
    if (!timeoutMS) return 0;
    WSAPOLLFD fds[2] = {{fd, events, 0}, {c->wake.Socket(), POLLRDNORM, 0}};
    ULONG n = c->wake.Ok() ? 2 : 1;
    // Without a wake socket a wait is cut into slices, so a shutdown is
    // still seen.
    int timeout = c->wake.Ok() ? *timeoutMS : (*timeoutMS < 0 ? 100 : std::min(*timeoutMS, 100));
    if (!pollFor(fds, n, timeout)) return -1;
    if (c->shut) return -1;
    if (fds[0].revents != 0) return fds[0].revents;
  }
}

void ipAndPort(const sockaddr_storage& ss, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

}  // namespace

struct Listener::Impl {
  Impl(SOCKET sock, int boundPort) : fd(sock), port(boundPort) {}
  ~Impl() {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::mutex mu;   // Close against an accept in progress
  SOCKET fd;       // guarded by mu; INVALID_SOCKET once closed
  const int port;  // the bound one, also when 0 was asked for
  std::atomic<bool> closed{false};
  WakeSocket wake;  // wakes Serve's wait
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Listener>> Listener::Listen(int port) {
  startWinsock();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  auto fail = [&](std::string_view op, int code) {
    return std::unexpected(base::Wrap(base::Wrap(socketError(code), "{}", op), "listen tcp {}", addr));
  };

  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return fail("socket", WSAGetLastError());
  // No handle of the console reaches a child process.
  SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
  // Nobody else may bind the port while the console listens on it.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = WSAGetLastError();
    ::closesocket(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0 || !setNonBlocking(fd)) {
    int e = WSAGetLastError();
    ::closesocket(fd);
    return fail("listen", e);
  }
  int len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = WSAGetLastError();
    ::closesocket(fd);
    return fail("getsockname", e);
  }
  port = ntohs(sa.sin_port);
  auto impl = std::make_unique<Impl>(fd, port);
  if (!impl->wake.Ok()) return fail("socket", WSAGetLastError());
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() = default;

int Listener::Port() const { return impl_->port; }

void Listener::Close() {
  // Closing the listening socket refuses new connections at once; the
  // flag comes first so that Serve takes the ended wait for the end it is.
  Impl& l = *impl_;
  std::lock_guard lock(l.mu);
  if (l.closed.exchange(true)) return;
  ::closesocket(l.fd);
  l.fd = INVALID_SOCKET;
  l.wake.Wake();
}

base::Error Listener::Serve(const std::function<void(socket_t)>& onConn) {
  Impl& l = *impl_;
  while (!l.closed) {
    SOCKET fd;
    {
      std::lock_guard lock(l.mu);
      if (l.closed) break;
      fd = l.fd;
    }
    WSAPOLLFD fds[2] = {{fd, POLLRDNORM, 0}, {l.wake.Socket(), POLLRDNORM, 0}};
    if (!pollFor(fds, 2, -1) && !l.closed) {
      return base::Wrap(socketError(WSAGetLastError()), "accept tcp 127.0.0.1:{}", l.port);
    }
    SOCKET conn;
    int e = 0;
    {
      std::lock_guard lock(l.mu);
      if (l.closed) break;
      conn = ::accept(l.fd, nullptr, nullptr);
      if (conn == INVALID_SOCKET) e = WSAGetLastError();
    }
    if (conn != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
      setNonBlocking(conn);
      onConn(conn);
      continue;
    }
    switch (e) {
      case WSAEWOULDBLOCK:
      case WSAEINTR:
      case WSAECONNRESET:
      case WSAECONNABORTED:
        continue;
      case WSAEMFILE:
      case WSAENOBUFS: {
        // Out of sockets or memory for now: wait a little and accept again,
        // unless Close comes first; the listener stays open.
        WSAPOLLFD wake{l.wake.Socket(), POLLRDNORM, 0};
        pollFor(&wake, 1, 100);
        continue;
      }
      default:
        return base::Wrap(socketError(e), "accept tcp 127.0.0.1:{}", l.port);
    }
  }
  return {};
}

bool SocketStream::WaitForRequest(std::chrono::steady_clock::time_point deadline) {
  if (pos_ < len_) return true;
  return waitFor(fd_, POLLRDNORM, deadline) != 0;
}

bool SocketStream::is_readable() const {
  if (pos_ < len_) return true;
  WSAPOLLFD p{fd_, POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) > 0;
}

ssize_t SocketStream::read(char* ptr, size_t size) {
  while (pos_ == len_) {
    int ready = waitFor(fd_, POLLRDNORM, readDeadline_);
    if (ready <= 0) return -1;  // the read's deadline passed, or the connection was shut down
    int n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return -1;
    }
    if (n == 0) return 0;
    if (!filled(static_cast<size_t>(n))) return -1;
  }
  return takeBuffered(ptr, size);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (writeErr_) return -1;
  size_t done = 0;
  while (done < size) {
    int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 30));
    int n = ::send(fd_, ptr + done, chunk, 0);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      // A peer that takes nothing for writeStall_ is not reading any more.
      int ready = waitFor(fd_, POLLWRNORM, std::chrono::steady_clock::now() + writeStall_);
      if (ready > 0) continue;
      writeErr_ = ready == 0 ? base::New("write stalled: the peer read nothing") : socketError(WSAESHUTDOWN);
      return -1;
    }
    writeErr_ = socketError(e);
    return -1;
  }
  return static_cast<ssize_t>(size);
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ipAndPort(ss, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ipAndPort(ss, ip, port);
}

struct DisconnectWatch::Impl {
  ~Impl() {
    wake.Wake();
    thread.join();
  }

  WakeSocket wake;  // ends the watch
  std::jthread thread;
};

DisconnectWatch::DisconnectWatch(socket_t fd, std::function<void()> gone) {
  auto impl = std::make_unique<Impl>();
  if (!impl->wake.Ok()) return;  // no watch: the request's time limit still ends it
  impl_ = std::move(impl);
  impl_->thread = std::jthread([fd, gone = std::move(gone), wake = impl_->wake.Socket()] {
    // Only a hang-up counts, which WSAPoll always reports: ordinary data is
    // not asked for, so bytes the browser sends (a body nobody read, a next
    // request) do not wake the watch. Out-of-band data, which no browser
    // sends, is what is asked for, as WSAPoll wants something asked; it
    // ends the watch without a word.
    WSAPOLLFD fds[2] = {{fd, POLLRDBAND, 0}, {wake, POLLRDNORM, 0}};
    if (!pollFor(fds, 2, -1) || fds[1].revents != 0) return;
    if (fds[0].revents & (POLLHUP | POLLERR)) gone();
  });
}

DisconnectWatch::~DisconnectWatch() = default;

void ShutdownSocket(socket_t fd) {
  std::shared_ptr<Connection> c = connectionOf(fd);
  c->shut = true;
  ::shutdown(fd, SD_BOTH);
  c->wake.Wake();
}

void CloseSocket(socket_t fd) {
  {
    std::lock_guard lock(connectionsMu);
    connections.erase(fd);
  }
  ::closesocket(fd);
}

}  // namespace ui
