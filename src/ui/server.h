// The settings console: a small HTTP server on 127.0.0.1 that serves the
// built-in settings page and the JSON API through which the page and the
// tray read the agent's status and settings and change them. Every request
// first passes a guard that admits only requests addressed to this
// loopback host and port, not sent from another site, and (for API
// changes) declared as JSON, so that no web page the user visits can use
// the console.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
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
};

// A Runtime over any object with the four operations of that name (the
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

   private:
    std::shared_ptr<R> r_;
  };
  return std::make_shared<Forward>(std::move(target));
}

class Server {
 public:
  // A port below 1 means 9765. Nothing happens until Run.
  Server(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt, std::shared_ptr<logging::Ring> ring,
         int64_t port);
  // Waits for the shutdown that Run's cancellation began (at most 5 s for
  // requests in progress) and for every connection to end. Destroy the
  // server only after Run has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const;

  // Listens on 127.0.0.1 and serves until ctx is cancelled. A port that
  // cannot be bound fails at once with "config UI could not bind URL:
  // cause". On cancellation the listener closes at once (new connections
  // are refused) and Run returns; requests in progress get up to 5 s more to
  // finish, after which their connections are cut. The agent calls it once
  // per start; a later call first finishes tearing down the earlier run.
  base::Error Run(const base::Context& ctx);

 private:
  struct Serving;
  struct Route;

  // The six API routes.
  std::vector<Route> routes();
  // True when the request may go on; otherwise res holds the refusal.
  bool guard(const httplib::Request& req, httplib::Response& res) const;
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
  const int64_t port_;
  std::unique_ptr<Serving> srv_;  // made by Run
};

// The console for the agent's parts; a port below 1 means 9765.
std::unique_ptr<Server> New(std::shared_ptr<config::Store> store, std::shared_ptr<Runtime> rt,
                            std::shared_ptr<logging::Ring> ring, int64_t port);

// Opens url in the user's default browser without waiting for it
// (xdg-open on Linux). An error when the opener cannot be started.
base::Error OpenBrowser(std::string_view url);

}  // namespace ui
