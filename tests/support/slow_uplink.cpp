/*
 * Forwards loopback connections, with one worker thread for each pair of client and server
 * sockets. The pace comes from not reading: while the client's next slice is not due, its bytes
 * stay in the small kernel buffers until its own writes block. Carry() and the destructor reach
 * the workers through atomics that are looked at on each pass, at most about 50 ms apart while
 * idle; the mutex guards the socket and worker lists.
 */
#include "support/slow_uplink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Small enough that the kernel holds only a few KiB in flight on either
// side of the forwarder.
constexpr int kBuffer = 8 * 1024;

void smallBuffers(int fd) {
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
}

// Blocks until all is sent, so while one side is slow to take bytes the worker moves nothing in
// the other direction either.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

SlowUplink::SlowUplink(int targetPort, int64_t bytesPerSecond) : targetPort_(targetPort), rate_(bytesPerSecond) {
  listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) throw std::runtime_error("slow uplink: socket");
  smallBuffers(listenFD_);  // inherited by the accepted sockets
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFD_, 16) != 0 ||
      ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFD_);
    throw std::runtime_error("slow uplink: listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

SlowUplink::~SlowUplink() {
  stopping_.store(true);
  ::shutdown(listenFD_, SHUT_RDWR);
  {
    // Released before the joins, since each worker that got connected takes it again to unlist its
    // sockets.
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor goes first because it adds to workers_.
  acceptor_.join();
  workers_.clear();  // joins them
  ::close(listenFD_);
}

void SlowUplink::acceptLoop() {
  while (!stopping_.load()) {
    int client = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_.load()) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_.push_back(client);
    workers_.emplace_back([this, client] { forward(client); });
  }
}

// Two directions on one thread: the server's bytes go back as they come,
// the client's go on in slices of a tenth of a second's worth, each slice
// waiting its turn so that the rate holds over any second.
void SlowUplink::forward(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, as the receive buffer bears on the window scale agreed in the handshake.
  // On a failed socket the calls just fail, and the check below catches it.
  smallBuffers(server);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_.push_back(server);
  }
  // At 131072 bytes a second a slice is 13107 bytes; a rate below 10 still gives 1.
  const size_t slice = static_cast<size_t>(std::max<int64_t>(rate_ / 10, 1));
  std::vector<char> buf(std::max<size_t>(slice, 64 * 1024));
  Clock::time_point next = Clock::now();
  bool clientOpen = true;
  while (!stopping_.load()) {
    // Decided once per pass, so that the poll and the read below agree even if Carry() is called
    // in between.
    const bool mayCarry = carrying_.load() && clientOpen && Clock::now() >= next;
    pollfd fds[2] = {{server, POLLIN, 0}, {client, static_cast<short>(mayCarry ? POLLIN : 0), 0}};
    const auto until = carrying_.load() ? std::max(next - Clock::now(), Clock::duration(0)) : Clock::duration(50ms);
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until).count());
    // Rounded up and at least 1 ms, so the loop does not spin just before a slice is due; at most
    // 50 ms, so that stopping and Carry() are noticed.
    if (::poll(fds, 2, std::clamp(timeout, 1, 50)) < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
      // The server's end closes the whole pair, whatever the client still has to send.
      if (n <= 0 || !writeAll(client, buf.data(), static_cast<size_t>(n))) break;
    }
    if (mayCarry && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(client, buf.data(), slice, 0);
      if (n <= 0) {
        // The client may have closed only its sending side: the end is passed on, and the server's
        // answer can still come back. The client is no longer polled for reading, as its end would
        // report ready on every pass.
        clientOpen = false;
        ::shutdown(server, SHUT_WR);
        continue;
      }
      if (!writeAll(server, buf.data(), static_cast<size_t>(n))) break;
      carried_.fetch_add(n);
      // Each slice pays for its own size: 13107 bytes at 131072 a second put the next one 100 ms
      // on. Time lost is made up for by 100 ms at most, so a long pause is followed by about one
      // extra slice, not a burst.
      next = std::max(next, Clock::now() - 100ms) +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / double(rate_)));
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  std::lock_guard lock(mu_);
  std::erase(open_, client);
  std::erase(open_, server);
  ::close(client);
  ::close(server);
}

}  // namespace testsupport
