#include "ui/server.h"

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

// How long a request head may take to arrive, counted from its first byte
// (from the connection's start for its first request).
constexpr auto kHeadTimeout = 10s;
// How long requests in progress may go on after the server was told to stop.
constexpr auto kShutdownGrace = 5s;

// One accepted connection.
struct Conn {
  socket_t fd;
  base::Context ctx;         // ends when the server cuts the connections left at shutdown
  bool active = false;       // a request is being read or answered (guarded by Serving::mu)
  bool bodyPending = false;  // the current request's body has not been read to its end
};

// The HTTP library calls handlers on the thread that read the request, so
// the connection a handler serves is the one this thread serves.
thread_local Conn* current = nullptr;

// The HTTP library's request reading, routing and answer writing, driven
// one request at a time by the console's own connection loop.
class Router final : public httplib::Server {
 public:
  bool Serve(httplib::Stream& stream, bool& closed, const std::function<void(httplib::Request&)>& setup) {
    return process_request(stream, false, closed, setup);
  }
};

bool hasBody(const httplib::Request& req) {
  std::string length = req.get_header_value("Content-Length");
  return req.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
}

// net.SplitHostPort: host and port of "host:port" or "[host]:port"; the
// port may be empty. Nothing for text of any other form.
struct HostPort {
  std::string_view host, port;
};
std::optional<HostPort> splitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // where a '[' or ']' may no longer appear
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', noOpen) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', noClose) != std::string_view::npos) return std::nullopt;
  return HostPort{host, hostport.substr(colon + 1)};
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
  if (std::optional<HostPort> hp = splitHostPort(hostport)) {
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
  std::optional<HostPort> hp = splitHostPort(hostport);
  if (!hp || hp->port.empty()) {
    int defaultPort = u->scheme == "http" ? 80 : u->scheme == "https" ? 443 : 0;
    if (defaultPort == 0) return false;
    if (!hp) hostport += ':';
    hostport += std::to_string(defaultPort);
  }
  return isLocalHost(hostport, port);
}

void writeError(httplib::Response& res, int status, std::string_view message) {
  struct errorBody {
    std::string_view error;
    void ToJSON(base::json::Writer& w) const { w.BeginObject().Field("error", error).EndObject(); }
  };
  writeJSON(res, status, errorBody{message});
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
  Serving(Server& owner, std::unique_ptr<Listener> listener);

  // Takes a new connection and serves it on a thread of its own.
  void accept(socket_t fd);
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
  const std::vector<Route> routes;
  Router router;
  const std::unique_ptr<Listener> listener;
  base::Context connCtx;
  base::CancelFunc cutConnections;

  std::mutex mu;
  std::condition_variable connEnded;
  std::list<Conn*> conns;  // guarded by mu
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

Server::Serving::Serving(Server& owner, std::unique_ptr<Listener> lis)
    : owner(owner), routes(owner.routes()), listener(std::move(lis)) {
  std::tie(connCtx, cutConnections) = base::WithCancel(base::Context::Background());
  router.set_payload_max_length(kMaxBody);
  router.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!this->owner.guard(req, res)) return httplib::Server::HandlerResponse::Handled;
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
  router.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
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
    if (stopping) {
      CloseSocket(fd);
      return;
    }
    try {
      conns.push_back(raw);
    } catch (...) {
      dropConnection(fd);
      return;
    }
  }
  Worker& w = worker.front();
  try {
    w.thread = std::jthread([this, &w, conn = std::move(conn)] {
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
      {
        std::lock_guard lock(mu);
        conns.remove(conn.get());
      }
      connEnded.notify_all();
      CloseSocket(conn->fd);
      w.done = true;
    });
  } catch (...) {
    {
      std::lock_guard lock(mu);
      conns.remove(raw);
    }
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

void Server::Serving::serve(Conn& conn) {
  current = &conn;
  SocketStream stream(conn.fd);
  Clock::time_point deadline = Clock::now() + kHeadTimeout;
  for (bool first = true;; first = false) {
    if (first) {
      if (!stream.WaitForRequest(deadline)) break;
    } else {
      stream.WaitForRequest(std::nullopt);
      deadline = Clock::now() + kHeadTimeout;
    }
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      conn.active = true;
    }
    stream.BeginHead(deadline);
    conn.bodyPending = false;
    bool closed = false, headRead = false, ok = false;
    try {
      ok = router.Serve(stream, closed, [&](httplib::Request& req) {
        stream.EndHead();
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
      stop = stopping;
    }
    // After a head that could not be read (too slow, too large, malformed)
    // the rest of the connection cannot be trusted to start a request.
    if (!ok || closed || !headRead || conn.bodyPending || stop || stream.WriteError()) break;
  }
  current = nullptr;
}

void Server::Serving::shutdown() {
  listener->Close();
  std::unique_lock lock(mu);
  stopping = true;
  for (Conn* c : conns) {
    if (!c->active) ShutdownSocket(c->fd);
  }
  if (connEnded.wait_for(lock, kShutdownGrace, [this] { return conns.empty(); })) return;
  for (Conn* c : conns) ShutdownSocket(c->fd);
  lock.unlock();
  cutConnections();
}

Server::Server(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt, std::shared_ptr<logging::Ring> ring,
               int64_t port)
    : store_(std::move(store)), rt_(std::move(rt)), ring_(std::move(ring)), port_(port < 1 ? 9765 : port) {}

Server::~Server() {
  if (!srv_) return;
  srv_->endWait();
  if (srv_->shutdownTask.joinable()) srv_->shutdownTask.join();
  srv_->workers.clear();  // joins every connection's thread
}

std::string Server::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

base::Error Server::Run(const base::Context& ctx) {
  base::Result<std::unique_ptr<Listener>> listener =
      port_ > 65535 ? std::unexpected(base::Errorf("listen tcp: address {}: invalid port", port_))
                    : Listener::Listen(static_cast<int>(port_));
  if (!listener) return base::Wrap(listener.error(), "config UI could not bind {}", URL());
  srv_ = std::make_unique<Serving>(*this, std::move(*listener));

  auto [stopCtx, endWait] = base::WithCancel(ctx);
  srv_->endWait = std::move(endWait);
  srv_->shutdownTask = std::jthread([s = srv_.get(), stopCtx = stopCtx] {
    stopCtx.Wait();
    s->shutdown();
  });

  logging::Info("config UI listening", {{"url", URL()}});
  Serving* s = srv_.get();
  base::Error err = s->listener->Serve([s](socket_t fd) { s->accept(fd); });
  if (err) s->endWait();
  return err;
}

bool Server::guard(const httplib::Request& req, httplib::Response& res) const {
  // One Host header, naming this console (a second one is not guessed at).
  if (req.get_header_value_count("Host") != 1 || !isLocalHost(req.get_header_value("Host"), port_)) {
    writeText(res, 403, "invalid Host header");
    return false;
  }
  std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && !isLocalOrigin(origin, port_)) {
    writeText(res, 403, "cross-origin requests are not allowed");
    return false;
  }
  if (req.path.starts_with("/api/") && req.method == "POST" &&
      !req.get_header_value("Content-Type").starts_with("application/json")) {
    writeText(res, 415, "expected Content-Type: application/json");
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
                            std::shared_ptr<logging::Ring> ring, int64_t port) {
  return std::make_unique<Server>(std::move(store), std::move(rt), std::move(ring), port);
}

}  // namespace ui
