// The settings console: a small HTTP server on 127.0.0.1 that serves the
// built-in settings page and the JSON API through which the page and the
// tray read the agent's status and settings and change them. Every request
// first passes a guard that admits only requests addressed to this
// loopback host and port, not sent from another site, and (for API
// changes) declared as JSON, so that no web page the user visits can use
// the console.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/store.h"
#include "logging/ring.h"
#include "quillmere/client.h"
#include "relay/status.h"
#include "tally/client.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace ui {

// What the console needs of the relay.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Returns at once; the relay re-derives its state from the stored
  // settings and wakes its loop, so new settings take effect now.
  virtual void RefreshConfig() = 0;
  // A server client for the current settings; an error when the address,
  // the client id or the secret is missing or the secret cannot be opened.
  virtual base::Result<std::shared_ptr<quillmere::Client>> ServerClient() = 0;
  // A snapshot of the relay's status.
  virtual relay::Status Status() = 0;
  // A Tally client for the current settings; always available.
  virtual std::shared_ptr<tally::Client> TallyClient() = 0;
  // What an operator's Tally test with this client found, for the relay's
  // view of Tally.
  virtual void TallyChecked(const std::shared_ptr<tally::Client>& client, const tally::Health& health) = 0;
};

// A Runtime over any object with the five operations of that name (the
// relay), so the relay need not know the console:
//   ui::New(store, ui::RuntimeOf(relay), ring, cfg.UI.Port)
template <class R>
std::shared_ptr<Runtime> RuntimeOf(std::shared_ptr<R> target) {
  class Forward final : public Runtime {
   public:
    explicit Forward(std::shared_ptr<R> r) : r_(std::move(r)) {}
    void RefreshConfig() override { r_->RefreshConfig(); }
    base::Result<std::shared_ptr<quillmere::Client>> ServerClient() override { return r_->ServerClient(); }
    relay::Status Status() override { return r_->Status(); }
    std::shared_ptr<tally::Client> TallyClient() override { return r_->TallyClient(); }
    void TallyChecked(const std::shared_ptr<tally::Client>& client, const tally::Health& health) override {
      r_->TallyChecked(client, health);
    }

   private:
    std::shared_ptr<R> r_;
  };
  return std::make_shared<Forward>(std::move(target));
}

// The console's limits; a member left at zero takes its default. The
// agent passes none; tests shorten the timings and listen on any free port.
struct Options {
  // How long a request head may take, from its first byte (from the
  // connection's start for a connection's first request): 10 s.
  std::chrono::milliseconds HeadTimeout{0};
  // How long a kept-alive connection may wait for its next request; the
  // answers advertise it in their Keep-Alive header: 5 s.
  std::chrono::milliseconds IdleTimeout{0};
  // How long a request body may take once its head is in, and how long an
  // answer may wait for a peer that reads none of it: 10 s.
  std::chrono::milliseconds BodyTimeout{0};
  // How long requests in progress may go on once the server was told to
  // stop: 5 s.
  std::chrono::milliseconds ShutdownGrace{0};
  // How many connections are served at once: 32. Beyond it a new
  // connection takes the place of the connection that has waited longest
  // for its next request, or is closed at once when every connection is
  // busy with a request.
  int MaxConnections = 0;
  // Listen on a free port the system picks instead of the given one
  // (Port() tells which). For tests.
  bool AnyPort = false;
};

class Server {
 public:
  // A port below 1 means 9765. Nothing happens until Run.
  Server(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt, std::shared_ptr<logging::Ring> ring,
         int64_t port, Options options = {});
  // Waits for the shutdown that Run's cancellation began (at most the grace
  // period for requests in progress) and for every connection to end.
  // Destroy the server only after Run has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const;
  // The port: the one given, or once listening with AnyPort the one the
  // system picked.
  int64_t Port() const { return port_.load(); }

  // Listens on 127.0.0.1 and serves until ctx is cancelled. A port that
  // cannot be bound fails at once with "config UI could not bind URL:
  // cause". On cancellation the listener closes at once (new connections
  // are refused) and Run returns; requests in progress get up to the grace
  // period more to finish, after which their connections are cut. The agent
  // calls it again while the port cannot be bound; a later call first
  // finishes tearing down the earlier run.
  base::Error Run(const base::Context& ctx);

  // Blocks until Run listens (no error) or has failed to (Run's error), or ctx
  // ends first (ctx's error).
  base::Error WaitListening(const base::Context& ctx) const;

 private:
  struct Serving;
  struct Route;

  // The six API routes.
  std::vector<Route> routes();
  // True when the request may go on; otherwise res holds the refusal.
  // rawHead is the request's head as the peer sent it.
  bool guard(const httplib::Request& req, std::string_view rawHead, httplib::Response& res) const;
  void serveFile(const httplib::Request& req, httplib::Response& res) const;

  void handleStatus(const httplib::Request& req, httplib::Response& res);
  void handleGetConfig(const httplib::Request& req, httplib::Response& res);
  void handleSaveConfig(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body);
  void handleTestTally(const httplib::Request& req, httplib::Response& res);
  void handleTestServer(const httplib::Request& req, httplib::Response& res);
  void handleLogs(const httplib::Request& req, httplib::Response& res);

  const std::shared_ptr<config::Store> store_;
  const std::shared_ptr<Runtime> rt_;
  const std::shared_ptr<logging::Ring> ring_;
  std::atomic<int64_t> port_;
  const Options opts_;
  const base::Time startedAt_;    // the uptime in the status answer counts from here
  std::unique_ptr<Serving> srv_;  // made by Run

  mutable std::mutex listenMu_;  // guards the two below
  mutable std::condition_variable listenChanged_;
  enum class Listen { Pending, Listening, Failed } listen_ = Listen::Pending;
  base::Error listenErr_;
};

// The console for the agent's parts; a port below 1 means 9765.
std::unique_ptr<Server> New(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt,
                            std::shared_ptr<logging::Ring> ring, int64_t port, Options options = {});

// Opens url in the user's default browser without waiting for it
// (xdg-open on Linux). An error when the opener cannot be started.
base::Error OpenBrowser(std::string_view url);

}  // namespace ui
