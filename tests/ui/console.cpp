/*
 * Runs the console server on a background thread for each test and talks to it over plain loopback
 * sockets. A Request is turned into bytes, sent on a fresh connection and parsed back into a
 * Reply, with unread bytes kept in the connection's buffer. The server, its runtime and the test
 * share one config store, and log records go to a capture that the test can read. StartServer has
 * to succeed before Send, because it learns the port, and the run thread has to be joined before
 * the server is destroyed.
 */
#include "console.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>

#include "base/file.h"
#include "base/text.h"
#include "logging/handler.h"
#include "relay/internal.h"

namespace uitest {

using namespace std::chrono_literals;

namespace {

// The few socket calls whose spelling differs between Winsock and POSIX.
#ifdef _WIN32
void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
// Winsock takes this limit as a DWORD in milliseconds, so 30 becomes 30000, while POSIX takes a
// timeval.
void setReadLimit(int fd, int seconds) {
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
constexpr int kSendFlags = 0;
// A read that ended by the time limit, not by the peer; one that a signal
// cut short.
bool timedOut() { return WSAGetLastError() == WSAETIMEDOUT; }
bool interrupted() { return false; }
#else
void closeSocket(int fd) { ::close(fd); }
void setReadLimit(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
// Without this flag, sending to a peer that has closed could raise SIGPIPE and end the test
// process instead of returning an error.
constexpr int kSendFlags = MSG_NOSIGNAL;
bool timedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }
bool interrupted() { return errno == EINTR; }
#endif

}  // namespace

// The first match wins when a header is repeated. An absent header and an empty one both give "",
// so use Has to tell them apart.
std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool Reply::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

std::optional<Conn> Conn::Dial(int port) {
  int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd < 0) return std::nullopt;
  // The limit applies to each recv, not to a whole reply, so a slow but steady peer can take
  // longer than 30 seconds.
  setReadLimit(fd, 30);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    closeSocket(fd);
    return std::nullopt;
  }
  return Conn(fd);
}

Conn::~Conn() {
  if (fd_ >= 0) closeSocket(fd_);
}

// send may accept only part of the data, so the loop drops what went out and continues. The 1 MiB
// cap keeps the length within int.
bool Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), kSendFlags);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes beyond the current reply stay in buf_, so a second Read can take the next reply from the
// same connection. A close, error or time limit before the reply is complete gives nullopt.
std::optional<Reply> Conn::Read(bool head) {
  auto more = [this] {
    char b[16384];
    auto n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::nullopt;
  }
  Reply r;
  std::vector<std::string_view> lines = base::Split(std::string_view(buf_).substr(0, end), "\r\n");
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and is 3 long, hence the minimum of 12.
  if (lines.empty() || lines[0].size() < 12) return std::nullopt;
  r.status = std::stoi(std::string(lines[0].substr(9, 3)));
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(lines[i].substr(0, colon)),
                           std::string(base::TrimSpace(lines[i].substr(colon + 1))));
  }
  // The entries of lines are views into buf_, so this erase must wait until the headers have been
  // copied.
  buf_.erase(0, end + 4);
  // A HEAD reply may announce a length but carries no body, so waiting for one would stall until
  // the time limit.
  size_t length = head || r.Header("Content-Length").empty() ? 0 : std::stoul(r.Header("Content-Length"));
  while (buf_.size() < length) {
    if (!more()) return std::nullopt;
  }
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

// Reads and discards whatever still arrives until the peer closes or a recv hits the limit. Bytes
// already in buf_ are not considered.
bool Conn::Closed() {
  char b[4096];
  for (;;) {
    auto n = ::recv(fd_, b, sizeof b, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (interrupted()) continue;
    return !timedOut();  // a reset counts as closed; the time limit does not
  }
}

// Host and Connection are filled in only when the request lacks them, so a test can send its own
// values. A present but empty body still gets "Content-Length: 0".
std::string Bytes(const Request& r, int port) {
  bool host = false, connection = false;
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : r.headers) {
    host = host || base::EqualFold(k, "Host");
    connection = connection || base::EqualFold(k, "Connection");
    out += k + ": " + v + "\r\n";
  }
  if (!host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!connection) out += "Connection: close\r\n";
  if (r.body) out += "Content-Length: " + std::to_string(r.body->size()) + "\r\n";
  out += "\r\n";
  if (r.body) out += *r.body;
  return out;
}

void LogCapture::Handle(const logging::Record& record) {
  std::lock_guard lock(mu_);
  lines_ += logging::FormatLine(record);
}

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  return lines_;
}

base::Result<std::shared_ptr<quillmere::Client>> TestRuntime::ServerClient() {
  config::Config cfg = store_->Get();
  base::Result<std::string> secret = store_->ClientSecret();
  if (!secret) return std::unexpected(secret.error());
  if (cfg.Server.BaseURL.empty() || cfg.Server.ClientID.empty() || secret->empty()) {
    return std::unexpected(base::New("server credentials are not set"));
  }
  return quillmere::New(cfg.Server.BaseURL, cfg.Server.ClientID, *secret, "quillmere-tally-agent/test",
                        cfg.Server.Proxy, 0s);
}

relay::Status TestRuntime::Status() {
  relay::Status s;
  s.State = relay::State::Idle;
  s.Version = "0.2.0";
  s.InstanceID = "0123456789abcdef01234567";
  s.Summary = relay::summarize(s);
  return s;
}

// The client is built from the settings at the first call and then reused, so a later change to
// the store does not reach it here. ServerClient, by contrast, reads the store on every call.
std::shared_ptr<tally::Client> TestRuntime::TallyClient() {
  std::lock_guard lock(mu_);
  if (!tally_) {
    config::TallyConfig t = store_->Get().Tally;
    tally_ = tally::New(t.Host, t.Port, t.Encoding, std::chrono::milliseconds(t.TimeoutMS), t.Company);
  }
  return tally_;
}

void ConsoleTest::SetUp() {
  store = config::NewStore(dir / "data/config.json");
  ring = logging::NewRing(0);
  logs = std::make_shared<LogCapture>();
  savedHandler_ = logging::Default();
  // Installed before the runtime and server exist, so that what they log while starting is
  // captured too.
  logging::SetDefault(std::make_shared<logging::RingHandler>(logs, ring));
  rt = std::make_shared<TestRuntime>(store);
  StartServer(kTestOptions);
}

void ConsoleTest::StartServer(ui::Options options) {
  // The run thread uses server through this fixture, so it must be joined before the pointer is
  // reset. This also lets a test call StartServer again with other options.
  StopRun();
  server.reset();
  options.AnyPort = true;
  server = ui::New(store, ui::RuntimeOf(rt), ring, 0, options);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  runReturned = false;
  runner_ = std::jthread([this, ctx = ctx] {
    runErr = server->Run(ctx);
    runReturned = true;
  });
  auto [wait, stopWaiting] = base::WithTimeout(base::Context::Background(), 10s);
  // The port is known only once the server listens. A failed assertion returns from this function
  // alone, leaving port unchanged.
  ASSERT_FALSE(server->WaitListening(wait)) << "the console did not start";
  port = static_cast<int>(server->Port());
}

void ConsoleTest::TearDown() {
  StopRun();
  server.reset();
  // Restored last, so that records logged during shutdown still reach the capture.
  logging::SetDefault(savedHandler_);
}

// Cancelling comes first, since join would otherwise wait on a server still running. Both checks
// let this run before any start and again after a stop.
void ConsoleTest::StopRun() {
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
}

std::optional<Reply> ConsoleTest::Send(const Request& r) {
  std::optional<Conn> c = Conn::Dial(port);
  if (!c || !c->Send(Bytes(r, port))) return std::nullopt;
  return c->Read(r.method == "HEAD");
}

std::string ConsoleTest::File() const { return base::ReadFile(store->Path()).value_or(""); }

void ConsoleTest::SetTally(int tallyPort) {
  ASSERT_FALSE(store->Update([&](config::Config& c) {
    c.Tally.Port = tallyPort;
    return base::Error();
  }));
}

#ifndef _WIN32
// Polls every 10 ms for up to 20 seconds. The count is taken once more at the end, so a request
// arriving right at the deadline still counts.
bool WaitForRequests(const testsupport::TallySim& sim, size_t n) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (sim.Requests().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return sim.Requests().size() >= n;
}

#endif

}  // namespace uitest
