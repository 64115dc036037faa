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

}  // namespace

void writeText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(fmt::format("{}\n", message), "text/plain; charset=utf-8");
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

std::unique_ptr<Server> New(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt,
                            std::shared_ptr<logging::Ring> ring, int64_t port, Options options) {
  return std::make_unique<Server>(std::move(store), std::move(rt), std::move(ring), port, options);
}

}  // namespace ui
