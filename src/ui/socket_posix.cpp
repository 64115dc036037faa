/*
 * Runs a loopback listener, its connections and a hang-up watch on POSIX sockets. Serve polls the
 * listening socket together with a pipe and hands each accepted descriptor to a callback;
 * SocketStream then reads through its own buffer and writes straight to the socket, waiting in
 * poll rather than in recv or send. Close, called from another thread, sets a flag and writes to
 * the pipe. DisconnectWatch ends its thread with a pipe of its own. Neither pipe is ever read, so
 * one byte leaves it readable for good.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/sys.h"
#include "ui/socket.h"

namespace ui {

namespace {

// The write end does not block: if the pipe were full the byte would be dropped, and the reader
// would still find the pipe readable.
void wake(int fd) {
  char b = 1;
  (void)!::write(fd, &b, 1);
}

// Waits for events on fds; false when poll fails for good.
bool pollRetry(pollfd* fds, nfds_t n, int timeoutMS) {
  // After a signal the wait starts over with the whole timeoutMS, so the limit holds for each
  // attempt.
  while (::poll(fds, n, timeoutMS) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The poll time-out that ends at deadline (-1: none); nothing once it passed.
std::optional<int> timeoutUntil(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up, because 0.3 ms rounded down would be 0 and count as already passed; so it becomes
  // a wait of 1 ms.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  // The cap keeps the value within int and means callers have to loop: with 150 s left they wait
  // 60 s, 60 s and 30 s.
  return static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// For any other address family ip becomes empty and port keeps the value the caller had in it.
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

// Owns all three descriptors, so Serve must have returned before the Listener is destroyed.
struct Listener::Impl {
  Impl(int sock, int boundPort, int wakeR, int wakeW) : fd(sock), port(boundPort), wakeRead(wakeR), wakeWrite(wakeW) {}
  ~Impl() {
    ::close(fd);
    ::close(wakeRead);
    ::close(wakeWrite);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const socket_t fd;
  int port;  // fixed once Listen has bound
  std::atomic<bool> closed{false};
  const int wakeRead, wakeWrite;  // a pipe that wakes Serve's wait
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Listener>> Listener::Listen(int port) {
  // Formatted before port is overwritten with the bound one, so an error names the port that was
  // asked for.
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  auto fail = [&](std::string_view op, int code) {
    return std::unexpected(base::Wrap(base::Wrap(base::OSError(code), "{}", op), "listen tcp {}", addr));
  };

  // Non-blocking, because a connection can vanish between poll and accept4; the accept then gives
  // EAGAIN instead of holding up Serve.
  socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, as close may change errno.
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail("getsockname", e);
  }
  // For port 0 the system picks a free one, and only getsockname tells which.
  port = ntohs(sa.sin_port);
  int wakePipe[2];
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return fail("pipe", e);
  }
  return std::unique_ptr<Listener>(new Listener(std::make_unique<Impl>(fd, port, wakePipe[0], wakePipe[1])));
}

Listener::~Listener() = default;

int Listener::Port() const { return impl_->port; }

void Listener::Close() {
  // A listening socket that is shut down refuses new connections at once;
  // the flag comes first so that Serve takes the failing accept for the
  // end it is.
  impl_->closed = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
  // Needed besides the shutdown, since Serve's pause after running out of descriptors polls the
  // pipe alone.
  wake(impl_->wakeWrite);
}

base::Error Listener::Serve(const std::function<void(socket_t)>& onConn) {
  Impl& l = *impl_;
  while (!l.closed) {
    pollfd fds[2] = {{l.fd, POLLIN, 0}, {l.wakeRead, POLLIN, 0}};
    if (!pollRetry(fds, 2, -1)) return base::Wrap(base::OSError(errno), "accept tcp 127.0.0.1:{}", l.port);
    if (l.closed) break;
    // The new descriptor is left in blocking mode; SocketStream asks for MSG_DONTWAIT on each call
    // instead.
    socket_t conn = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      // Runs on Serve's own thread, so the next accept waits until it returns. Serve does not
      // close conn: that is up to the receiver.
      onConn(conn);
      continue;
    }
    int e = errno;
    if (l.closed) break;
    switch (e) {
      // These concern one connection or one interrupted call, not the listener.
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for now: wait a little and accept
        // again, unless Close comes first; the listener stays open.
        pollRetry(&fds[1], 1, 100);
        continue;
      default:
        return base::Wrap(base::OSError(e), "accept tcp 127.0.0.1:{}", l.port);
    }
  }
  return {};
}

// True means that a read is worth trying, not that bytes are there: a hang-up or a failed poll
// also gives true, and the read that follows finds out. False means only that the deadline passed.
bool SocketStream::WaitForRequest(std::chrono::steady_clock::time_point deadline) {
  if (pos_ < len_) return true;
  for (;;) {
    std::optional<int> timeoutMS = timeoutUntil(deadline);
    if (!timeoutMS) return false;
    pollfd p{fd_, POLLIN, 0};
    if (!pollRetry(&p, 1, *timeoutMS) || p.revents != 0) return true;
  }
}

bool SocketStream::is_readable() const {
  if (pos_ < len_) return true;
  pollfd p{fd_, POLLIN, 0};
  // A time-out of 0 looks without waiting; a hang-up counts as readable too.
  return ::poll(&p, 1, 0) > 0;
}

// Goes to the socket only when the buffer is used up. Gives 0 when the peer closed its side, and
// -1 for a passed deadline or a failure.
ssize_t SocketStream::read(char* ptr, size_t size) {
  while (pos_ == len_) {
    std::optional<int> timeoutMS = timeoutUntil(readDeadline_);
    if (!timeoutMS) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (!pollRetry(&p, 1, *timeoutMS)) return -1;
    if (p.revents == 0) continue;  // the deadline is checked again above
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    if (!filled(static_cast<size_t>(n))) return -1;
  }
  return takeBuffered(ptr, size);
}

// Sends everything or fails. The first error stays in writeErr_ and fails all later calls at once,
// because part of the data may already be out and nothing can sensibly follow it.
ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (writeErr_) return -1;
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    // Of 10000 bytes send may take 4000; the next round offers the other 6000.
    ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A peer that takes nothing for writeStall_ is not reading any more.
      pollfd p{fd_, POLLOUT, 0};
      // The time starts anew at each wait, so a slow peer that keeps taking bytes is not cut off.
      if (!pollRetry(&p, 1, static_cast<int>(writeStall_.count()))) {
        writeErr_ = base::OSError(errno);
        return -1;
      }
      if (p.revents != 0) continue;
      writeErr_ = base::New("write stalled: the peer read nothing");
      return -1;
    }
    writeErr_ = base::OSError(errno);
    return -1;
  }
  return static_cast<ssize_t>(size);
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If the call fails, ip and port stay as the caller set them.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ipAndPort(ss, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ipAndPort(ss, ip, port);
}

struct DisconnectWatch::Impl {
  Impl(int wakeR, int wakeW) : wakeRead(wakeR), wakeWrite(wakeW) {}
  ~Impl() {
    // The order matters: the thread polls wakeRead until it is joined, so the pipe may be closed
    // only afterwards. The join also waits for a running gone, which therefore must not destroy
    // the watch itself.
    wake(wakeWrite);
    thread.join();
    ::close(wakeRead);
    ::close(wakeWrite);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const int wakeRead, wakeWrite;  // a pipe that ends the watch
  std::jthread thread;
};

DisconnectWatch::DisconnectWatch(socket_t fd, std::function<void()> gone) {
  int wakePipe[2];
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no watch: the request's time limit still ends it
  impl_ = std::make_unique<Impl>(wakePipe[0], wakePipe[1]);
  impl_->thread = std::jthread([fd, gone = std::move(gone), wakeFD = wakePipe[0]] {
    // Only a hang-up counts: POLLIN is not asked for, so bytes the browser
    // sends (a body nobody read, a next request) do not wake the watch.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wakeFD, POLLIN, 0}};
    // The wake is checked first: when the watch ends and the peer hangs up together, gone is not
    // called.
    if (!pollRetry(fds, 2, -1) || fds[1].revents != 0) return;
    // POLLHUP and POLLERR arrive without being asked for, so a reset connection counts as gone as
    // well.
    if (fds[0].revents != 0) gone();
  });
}

DisconnectWatch::~DisconnectWatch() = default;

// The descriptor stays open, so threads still using it wake up with an end or an error; its number
// is freed only by CloseSocket.
void ShutdownSocket(socket_t fd) { ::shutdown(fd, SHUT_RDWR); }

void CloseSocket(socket_t fd) { ::close(fd); }

}  // namespace ui
