/*
 * Runs a scripted TCP server on loopback: one thread accepts, and a worker thread per connection
 * calls the shared handler. A connection reads into its own buffer, cuts a head off it, then the
 * body by Content-Length, and leaves the rest for the next request. Open sockets, workers and
 * recorded requests are shared under one mutex. Stopping needs its order: the acceptor ends first
 * so that no worker can be added, then the open sockets are shut down, then the workers are
 * joined.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status not listed gets the word "Status", so that the answer's first line still has all three
// parts.
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

RawRequest ParseHead(std::string head) {
  RawRequest r;
  std::string_view rest = head;
  bool first = true;
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    // Without a line end the rest is one last line; dropping all of it ends the loop.
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    if (line.empty()) break;
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      size_t sp2 = line.find(' ', sp1 + 1);
      r.method = line.substr(0, sp1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
      // characters "/a". With no second space, substr cuts the length down to what is left.
      if (sp1 != std::string_view::npos) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Moved only now: rest and line are views into head until the loop is done.
  r.head = std::move(head);
  return r;
}

// A header sent with an empty value also gives ""; Count tells it from an absent one.
std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

size_t RawRequest::Count(std::string_view name) const {
  return std::ranges::count_if(headers, [&](const auto& kv) { return equalFold(kv.first, name); });
}

bool RawConn::fill(char* chunk, size_t size) {
  if (fd_ < 0) return false;
  ssize_t n = ::recv(fd_, chunk, size, 0);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<RawRequest> RawConn::readHead() {
  char chunk[64 * 1024];
  size_t end;
  // Searches before it reads, so a request that already came along with the last one needs no
  // recv.
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(chunk, sizeof chunk)) return std::nullopt;
  }
  RawRequest r = ParseHead(buffered_.substr(0, end + 4));
  buffered_.erase(0, end + 4);
  return r;
}

std::optional<RawRequest> RawConn::ReadRequest() {
  std::optional<RawRequest> r = readHead();
  if (!r) return std::nullopt;
  // With no Content-Length, strtoull gets "" and gives 0: no body is waited for.
  const size_t length = std::strtoull(r->Header("Content-Length").c_str(), nullptr, 10);
  char chunk[64 * 1024];
  while (buffered_.size() < length) {
    if (!fill(chunk, sizeof chunk)) return std::nullopt;
  }
  r->body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  // Locked only after the blocking reads, so a slow peer holds up no other connection. The request
  // is recorded before the handler can answer it, so a client that has its answer finds it in
  // Requests().
  std::lock_guard lock(server_.mu_);
  server_.requests_.push_back(*r);
  return r;
}

std::optional<RawRequest> RawConn::ReadRequestDroppingBody(size_t& length) {
  std::optional<RawRequest> r = readHead();
  if (!r) return std::nullopt;
  length = std::strtoull(r->Header("Content-Length").c_str(), nullptr, 10);
  // With length 10 and 4 bytes buffered, 6 are left to receive; with length 3 and 8 buffered, none
  // are, and 5 stay for the next request.
  size_t left = length - std::min(length, buffered_.size());
  buffered_.erase(0, length - left);
  std::vector<char> chunk(std::min<size_t>(left, 1 << 20));
  while (left > 0) {
    // Never past the body: what follows it stays for the next request.
    ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, chunk.data(), std::min(left, chunk.size()), 0);
    if (n <= 0) return std::nullopt;
    left -= static_cast<size_t>(n);
  }
  return r;
}

bool RawConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error here; SIGPIPE would by default end
    // the whole test process. A send may take only part, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::Close() { server_.closeConn(fd_, false); }

void RawConn::Reset() { server_.closeConn(fd_, true); }

bool RawConn::WaitPeerClose(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  char sink[4096];
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 100 ms at a time, so that a stopping server is noticed soon even with a long
    // timeout.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (server_.stopping_) return false;
    if (rc <= 0) continue;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    // The server's own shutdown also ends the stream; stopping_ is set before it, which tells that
    // end from the peer's.
    if (n <= 0) return !server_.stopping_;
  }
  return false;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so bind picks a free one and getsockname reads it back.
  socklen_t len = sizeof addr;
  if (::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFD_, 64) != 0 ||
      ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFD_);
    throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread uses listenFD_, and a constructor that throws above has no thread to
  // end.
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  ::shutdown(listenFD_, SHUT_RDWR);
  // Joined before the close, so that accept4 cannot run on a descriptor number that was closed and
  // given out again.
  acceptor_.join();
  ::close(listenFD_);
  {
    // The lock must be released before the join below: every worker takes it in closeConn on its
    // way out.
    std::lock_guard lock(mu_);
    for (int fd : openFDs_) ::shutdown(fd, SHUT_RDWR);
  }
  workers_.clear();  // joins every handler
}

std::string RawServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a peer that left early costs nothing but this one try; other errors, such as
      // the one after the shutdown, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    openFDs_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  RawConn conn(*this, fd);
  try {
    handler_(conn);
  } catch (...) {
    // A failing handler ends its connection, nothing more.
  }
  // If the handler has closed the connection, fd_ is already -1 and this does nothing.
  closeConn(conn.fd_, false);
}

// Takes the descriptor by reference and sets it to -1, so a second close is a no-op and later
// reads and writes fail.
void RawServer::closeConn(int& fd, bool reset) {
  std::lock_guard lock(mu_);
  if (fd < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // Unlisted and closed under one lock; otherwise the destructor could shut down a number that
  // already belongs to another socket.
  std::erase(openFDs_, fd);
  ::close(fd);
  fd = -1;
}

std::string HTTPAnswer(int status, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Always added, after the given headers: "hello" gives Content-Length: 5.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

RawServer::Handler Answer(std::string bytes) {
  // Several workers may run this one closure at once, so it only reads what it captured.
  return [bytes = std::move(bytes)](RawConn& c) {
    while (c.ReadRequest()) {
      if (!c.Write(bytes)) return;
    }
  };
}

RawServer::Handler Hang() {
  return [](RawConn& c) {
    if (c.ReadRequest()) c.WaitPeerClose();
  };
}

RawServer::Handler CloseAfter(std::string bytes) {
  return [bytes = std::move(bytes)](RawConn& c) {
    if (c.ReadRequest()) c.Write(bytes);
    c.Close();
  };
}

RawServer::Handler ResetAfter(std::string bytes) {
  return [bytes = std::move(bytes)](RawConn& c) {
    if (c.ReadRequest()) c.Write(bytes);
    c.Reset();
  };
}

}  // namespace testsupport
