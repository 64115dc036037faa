#include "ui/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "embed/web.h"
#include "logging/log.h"
#include "ui/internal.h"

namespace ui {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many requests one connection carries; the answers advertise it in
// their Keep-Alive header, and the last one closes the connection.
constexpr size_t kKeepAliveMax = 100;

// One accepted connection.
struct Conn {
  socket_t fd;
  base::Context ctx;               // ends when the server cuts the connections left at shutdown
  SocketStream* stream = nullptr;  // while serve runs; its raw head is what the guard reads
  bool active = false;             // a request is being read or answered (guarded by Serving::mu)
  bool evicted = false;            // shut to make room for a newer connection (guarded by Serving::mu)
  bool bodyPending = false;        // the current request's body has not been read to its end
};

// The HTTP library calls handlers on the thread that read the request, so
// the connection a handler serves is the one this thread serves.
thread_local Conn* current = nullptr;

// The HTTP library's request reading, routing and answer writing, driven
// one request at a time by the console's own connection loop. This is the
// one place that reaches into the library: process_request is a protected
// member, whose signature and behaviour (one request from the stream, the
// keep-alive decision through its last and closed arguments, the setup
// call once the head is read) are those of the version checked here. A
// different version stops the build at this line: check process_request
// again before changing the version here (the ui suite's keep-alive, guard
// and time-out tests exercise everything the console takes from it).
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the console drives httplib::Server::process_request as of cpp-httplib 0.11.4");
class Router final : public httplib::Server {
 public:
  bool Serve(httplib::Stream& stream, bool last, bool& closed, const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, last, closed, setup);
  }
};

bool hasBody(const httplib::Request& req) {
  std::string length = req.get_header_value("Content-Length");
  return req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
}

// Every answer forbids framing the page and loading anything from
// elsewhere, so no other site can show the console and click in it.
const httplib::Headers& securityHeaders() {
  static const httplib::Headers headers = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; object-src 'none'"},
  };
  return headers;
}

// Whole seconds for the Keep-Alive header, at least 1.
time_t wholeSeconds(std::chrono::milliseconds d) {
  return std::max<time_t>(1, static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// A plain text answer (the guard's refusals, the file server's 404).
void writeText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(fmt::format("{}\n", message), "text/plain; charset=utf-8");
}

std::string_view contentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext = base::ToLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

// A host-and-port text names this console: a loopback host name, and the
// console's port when a port is given at all.
bool isLocalHost(std::string_view hostport, int64_t port) {
  std::string_view host = hostport;
  if (std::optional<base::HostPort> hp = base::SplitHostPort(hostport)) {
    if (!hp->port.empty() && hp->port != std::to_string(port)) return false;
    host = hp->host;
  }
  std::string lower = base::ToLower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

// An Origin header names this console's own site. An origin without a port
// stands for its scheme's default port: a browser sends "http://localhost"
// from a page on port 80, which is another site unless the console itself
// listens there.
bool isLocalOrigin(std::string_view origin, int64_t port) {
  base::Result<base::URL> u = base::ParseURL(origin);
  if (!u) return false;
  std::string hostport = u->host;
  std::optional<base::HostPort> hp = base::SplitHostPort(hostport);
  if (!hp || hp->port.empty()) {
    int defaultPort = u->scheme == "http" ? 80 : u->scheme == "https" ? 443 : 0;
    if (defaultPort == 0) return false;
    if (!hp) hostport += ':';
    hostport += std::to_string(defaultPort);
  }
  return isLocalHost(hostport, port);
}

void writeError(httplib::Response& res, int status, std::string_view message, std::string_view field) {
  struct ErrorBody {
    std::string_view error, field;
    void ToJSON(base::json::Writer& w) const {
      w.BeginObject().Field("error", error);
      if (!field.empty()) w.Field("field", field);
      w.EndObject();
    }
  };
  writeJSON(res, status, ErrorBody{message, field});
}

void bodyRead() {
  if (current) current->bodyPending = false;
}

RequestScope::RequestScope(std::chrono::nanoseconds limit) {
  auto [gone, cancelGone] = base::WithCancel(current ? current->ctx : base::Context::Background());
  cancelGone_ = std::move(cancelGone);
  if (current) watch_.emplace(current->fd, cancelGone_);
  std::tie(ctx_, cancel_) = base::WithTimeout(gone, limit);
}

RequestScope::~RequestScope() {
  cancel_();
  watch_.reset();
  cancelGone_();
}

// The running server: the listener, the connections with their threads,
// and the shutdown.
struct Server::Serving {
  Serving(Server& server, std::unique_ptr<Listener> listener);

  // Takes a new connection and serves it on a thread of its own, making
  // room for it first when the connections are at their cap.
  void accept(socket_t fd);
  // True when there is room for one more connection, after shutting the
  // one that has waited longest for its next request if need be. Called
  // with mu held.
  bool makeRoom();
  // Inside a catch block: closes a connection that could not be served and
  // says why.
  void dropConnection(socket_t fd);
  // The connection's requests, one after another, until it ends.
  void serve(Conn& conn);
  // After cancellation: refuse new connections, end idle ones, give the
  // requests in progress the grace period, then cut what is left.
  void shutdown();
  bool isRoute(const httplib::Request& req) const;

  Server& owner;
  const Options& opts;
  const std::vector<Route> routes;
  Router router;
  const std::unique_ptr<Listener> listener;
  base::Context connCtx;
  base::CancelFunc cutConnections;

  std::mutex mu;
  std::condition_variable connEnded;
  std::list<Conn*> conns;  // guarded by mu; oldest first
  size_t open = 0;         // guarded by mu: the connections not evicted
  bool stopping = false;   // guarded by mu

  struct Worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  // Touched only by Run's thread and, once Run has returned, the destructor.
  std::list<Worker> workers;

  base::CancelFunc endWait;  // lets the shutdown task go on when Run ends by itself
  std::jthread shutdownTask;
};

Server::Serving::Serving(Server& server, std::unique_ptr<Listener> lis)
    : owner(server), opts(server.opts_), routes(server.routes()), listener(std::move(lis)) {
  std::tie(connCtx, cutConnections) = base::WithCancel(base::Context::Background());
  router.set_payload_max_length(kMaxBody);
  router.set_default_headers(securityHeaders());
  router.set_keep_alive_timeout(wholeSeconds(opts.IdleTimeout));
  router.set_keep_alive_max_count(kKeepAliveMax);
  router.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string_view raw = current && current->stream ? current->stream->RawHead() : std::string_view();
    if (!this->owner.guard(req, raw, res)) return httplib::Server::HandlerResponse::Handled;
    if (isRoute(req)) return httplib::Server::HandlerResponse::Unhandled;
    this->owner.serveFile(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A body left unread would be taken for the next request: such a
  // connection ends after this answer, and says so.
  router.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (current && current->bodyPending) {
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
  });
  router.set_exception_handler([](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
    writeError(res, 500, "internal error");
  });
  for (const Route& r : routes) {
    auto handle = r.handle;
    if (r.method == "GET") {
      router.Get(r.path, [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
    } else {
      router.Post(r.path, [handle](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& body) { handle(req, res, &body); });
    }
  }
}

bool Server::Serving::isRoute(const httplib::Request& req) const {
  for (const Route& r : routes) {
    if (r.path == req.path && (r.method == req.method || (r.method == "GET" && req.method == "HEAD"))) return true;
  }
  return false;
}

void Server::Serving::accept(socket_t fd) {
  workers.remove_if([](const Worker& w) { return w.done.load(); });
  // Everything the connection needs is made before it is registered, so a
  // failure (memory, no thread to be had) drops this connection alone and
  // the server goes on: nothing thrown may end the console's task.
  std::unique_ptr<Conn> conn;
  std::list<Worker> worker;
  try {
    conn = std::make_unique<Conn>(Conn{fd, connCtx});
    worker.emplace_back();
  } catch (...) {
    dropConnection(fd);
    return;
  }
  Conn* raw = conn.get();
  {
    std::lock_guard lock(mu);
    if (stopping || !makeRoom()) {
      CloseSocket(fd);
      return;
    }
    try {
      conns.push_back(raw);
    } catch (...) {
      dropConnection(fd);
      return;
    }
    open++;
  }
  auto forget = [this](Conn* c) {
    std::lock_guard lock(mu);
    conns.remove(c);
    if (!c->evicted) open--;
  };
  Worker& w = worker.front();
  try {
    w.thread = std::jthread([this, &w, forget, conn = std::move(conn)] {
      try {
        serve(*conn);
      } catch (...) {
        // The connection ends; the server goes on.
        current = nullptr;
        try {
          logging::Error("config UI connection failed", {{"error", base::CurrentException()}});
        } catch (...) {
        }
      }
      forget(conn.get());
      connEnded.notify_all();
      CloseSocket(conn->fd);
      w.done = true;
    });
  } catch (...) {
    forget(raw);
    dropConnection(fd);
    return;
  }
  workers.splice(workers.end(), worker);
}

void Server::Serving::dropConnection(socket_t fd) {
  CloseSocket(fd);
  try {
    logging::Warn("config UI could not serve a connection", {{"error", base::CurrentException()}});
  } catch (...) {
  }
}

bool Server::Serving::makeRoom() {
  if (open < static_cast<size_t>(opts.MaxConnections)) return true;
  for (Conn* c : conns) {
    if (!c->active && !c->evicted) {
      // Its thread sees the end of the connection and finishes.
      c->evicted = true;
      open--;
      ShutdownSocket(c->fd);
      return true;
    }
  }
  return false;
}

void Server::Serving::serve(Conn& conn) {
  current = &conn;
  SocketStream stream(conn.fd, opts.BodyTimeout);
  conn.stream = &stream;
  // The first request's head must be in within the head time-out of the
  // connection's start; later ones may keep the connection idle for the
  // idle time-out first.
  Clock::time_point deadline = Clock::now() + opts.HeadTimeout;
  for (size_t served = 0; served < kKeepAliveMax; served++) {
    if (served > 0) {
      if (!stream.WaitForRequest(Clock::now() + opts.IdleTimeout)) break;
      deadline = Clock::now() + opts.HeadTimeout;
    } else if (!stream.WaitForRequest(deadline)) {
      break;
    }
    {
      std::lock_guard lock(mu);
      if (stopping || conn.evicted) break;
      conn.active = true;
    }
    stream.BeginHead(deadline);
    conn.bodyPending = false;
    bool closed = false, headRead = false, ok = false;
    try {
      ok = router.Serve(stream, served + 1 == kKeepAliveMax, closed, [&](httplib::Request& req) {
        stream.EndHead(Clock::now() + opts.BodyTimeout);
        headRead = true;
        conn.bodyPending = hasBody(req);
      });
    } catch (const std::exception& e) {
      // The library failed outside a handler: this connection ends, the
      // server goes on.
      logging::Debug("could not serve a request", {{"error", e.what()}});
    }
    if (stream.WriteError()) logging::Debug("could not write response", {{"error", stream.WriteError()}});
    bool stop;
    {
      std::lock_guard lock(mu);
      conn.active = false;
      stop = stopping || conn.evicted;
    }
    // After a head that could not be read (too slow, too large, malformed)
    // the rest of the connection cannot be trusted to start a request.
    if (!ok || closed || !headRead || conn.bodyPending || stop || stream.WriteError()) break;
  }
  conn.stream = nullptr;
  current = nullptr;
}

void Server::Serving::shutdown() {
  listener->Close();
  std::unique_lock lock(mu);
  stopping = true;
  for (Conn* c : conns) {
    if (!c->active) ShutdownSocket(c->fd);
  }
  if (connEnded.wait_for(lock, opts.ShutdownGrace, [this] { return conns.empty(); })) return;
  for (Conn* c : conns) ShutdownSocket(c->fd);
  lock.unlock();
  cutConnections();
}

namespace {

Options withDefaults(Options o) {
  auto orDefault = [](std::chrono::milliseconds& d, std::chrono::milliseconds def) {
    if (d <= std::chrono::milliseconds::zero()) d = def;
  };
  orDefault(o.HeadTimeout, 10s);
  orDefault(o.IdleTimeout, 5s);
  orDefault(o.BodyTimeout, 10s);
  orDefault(o.ShutdownGrace, 5s);
  if (o.MaxConnections < 1) o.MaxConnections = 32;
  return o;
}

}  // namespace

Server::Server(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt, std::shared_ptr<logging::Ring> ring,
               int64_t port, Options options)
    : store_(std::move(store)),
      rt_(std::move(rt)),
      ring_(std::move(ring)),
      port_(port < 1 ? 9765 : port),
      opts_(withDefaults(options)),
      startedAt_(base::Now()) {}

Server::~Server() {
  if (!srv_) return;
  srv_->endWait();
  if (srv_->shutdownTask.joinable()) srv_->shutdownTask.join();
  srv_->workers.clear();  // joins every connection's thread
}

std::string Server::URL() const { return fmt::format("http://127.0.0.1:{}", Port()); }

base::Error Server::WaitListening(const base::Context& ctx) const {
  std::unique_lock lock(listenMu_);
  auto settled = [this] { return listen_ != Listen::Pending; };
  // The context's end is seen within a tenth of a second.
  while (!settled()) {
    if (ctx.Err()) return ctx.Err();
    listenChanged_.wait_for(lock, 100ms, settled);
  }
  return listen_ == Listen::Failed ? listenErr_ : base::Error();
}

base::Error Server::Run(const base::Context& ctx) {
  auto settle = [this](Listen state, base::Error err) {
    {
      std::lock_guard lock(listenMu_);
      listen_ = state;
      listenErr_ = std::move(err);
    }
    listenChanged_.notify_all();
  };
  const int64_t port = Port();
  base::Result<std::unique_ptr<Listener>> listener =
      opts_.AnyPort ? Listener::Listen(0)
      : port > 65535
          ? std::unexpected(base::Errorf("invalid port {} in the ui.port setting (ports run from 1 to 65535)", port))
          : Listener::Listen(static_cast<int>(port));
  if (!listener) {
    base::Error err = base::Wrap(listener.error(), "config UI could not bind {}", URL());
    settle(Listen::Failed, err);
    return err;
  }
  port_ = (*listener)->Port();
  srv_ = std::make_unique<Serving>(*this, std::move(*listener));

  auto [stopCtx, endWait] = base::WithCancel(ctx);
  srv_->endWait = std::move(endWait);
  srv_->shutdownTask = std::jthread([s = srv_.get(), stopCtx = stopCtx] {
    stopCtx.Wait();
    s->shutdown();
  });

  logging::Info("config UI listening", {{"url", URL()}});
  settle(Listen::Listening, {});
  Serving* s = srv_.get();
  base::Error err = s->listener->Serve([s](socket_t fd) { s->accept(fd); });
  if (err) s->endWait();
  return err;
}

namespace {

// A header value the guard accepts at all: nothing the parser would decode
// (a percent sign) or cut (control characters, NUL among them).
bool plainValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '%' || u < 0x20 || u == 0x7f;
  });
}

// The values of every header called name, as sent.
std::vector<std::string_view> valuesOf(const std::vector<RawHeader>& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const RawHeader& h : headers) {
    if (base::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// The one value of a header that may appear once, when it is plain; "" and
// false for a duplicate or a value that is not plain.
std::pair<std::string_view, bool> singleValue(const std::vector<RawHeader>& headers, std::string_view name) {
  std::vector<std::string_view> values = valuesOf(headers, name);
  if (values.size() > 1) return {"", false};
  std::string_view v = values.empty() ? std::string_view() : values[0];
  return {v, plainValue(v)};
}

// Why the body's length is in doubt (Content-Length beside
// Transfer-Encoding, or lengths that disagree), or nothing.
std::optional<std::string_view> conflictingFraming(const std::vector<RawHeader>& headers) {
  std::vector<std::string_view> lengths = valuesOf(headers, "Content-Length");
  if (lengths.empty()) return std::nullopt;
  if (!valuesOf(headers, "Transfer-Encoding").empty()) return "Content-Length with Transfer-Encoding";
  std::optional<std::string_view> first;
  for (std::string_view v : lengths) {
    for (std::string_view part : base::Split(v, ",")) {
      part = base::TrimSpace(part);
      if (!first) first = part;
      if (part != *first) return "conflicting Content-Length headers";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<RawHeader>> parseRawHeaders(std::string_view head) {
  std::vector<RawHeader> out;
  std::vector<std::string_view> lines = base::Split(head, "\n");
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    // A line ended by a bare line feed: the HTTP library skips such a line
    // and reads on past an empty one, so it would take headers from beyond
    // the end of the head the guard read.
    if (!lines[i].ends_with('\r')) return std::nullopt;
  }
  for (size_t i = 1; i < lines.size(); i++) {  // the first line is the request line
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A folded line or one without a name would be read differently by
    // different parsers.
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.push_back({line.substr(0, colon), value});
  }
  return out;
}

// The guard reads the head as it came, not the parser's decoded headers: a
// parser that percent-decodes values or cuts them at NUL, or keeps only the
// first of two, must not decide what the guard sees.
std::optional<Refusal> checkHead(std::string_view rawHead, std::string_view method, std::string_view path,
                                 int64_t port) {
  std::optional<std::vector<RawHeader>> headers = parseRawHeaders(rawHead);
  if (!headers) return Refusal{400, "malformed request header"};
  // One Host header, naming this console (a second one is not guessed at).
  auto [host, hostOK] = singleValue(*headers, "Host");
  if (valuesOf(*headers, "Host").size() != 1 || !hostOK || !isLocalHost(host, port)) {
    return Refusal{403, "invalid Host header"};
  }
  auto [origin, originOK] = singleValue(*headers, "Origin");
  if (!originOK || (!origin.empty() && !isLocalOrigin(origin, port))) {
    return Refusal{403, "cross-origin requests are not allowed"};
  }
  if (std::optional<std::string_view> why = conflictingFraming(*headers)) return Refusal{400, *why};
  auto [type, typeOK] = singleValue(*headers, "Content-Type");
  if (path.starts_with("/api/") && method == "POST" && (!typeOK || !type.starts_with("application/json"))) {
    return Refusal{415, "expected Content-Type: application/json"};
  }
  return std::nullopt;
}

bool Server::guard(const httplib::Request& req, std::string_view rawHead, httplib::Response& res) const {
  if (std::optional<Refusal> refused = checkHead(rawHead, req.method, req.path, Port())) {
    writeText(res, refused->status, refused->text);
    return false;
  }
  res.set_header("Cache-Control", "no-store");
  return true;
}

void Server::serveFile(const httplib::Request& req, httplib::Response& res) const {
  std::string_view path = req.path;
  std::optional<std::string_view> data;
  if (path == "/") {
    path = "/index.html";
  }
  if (path.starts_with('/') && !path.ends_with('/')) data = embedded::web().Read(path.substr(1));
  if (!data) {
    writeText(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  res.set_content(data->data(), data->size(), std::string(contentType(path)));
}

std::unique_ptr<Server> New(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt,
                            std::shared_ptr<logging::Ring> ring, int64_t port, Options options) {
  return std::make_unique<Server>(std::move(store), std::move(rt), std::move(ring), port, options);
}

}  // namespace ui
