/*
 * Serves scripted routes from a thread of its own between construction and destruction.
 */
#include "support/http_server.h"

#include <fmt/format.h>

namespace testsupport {

ScriptedServer::ScriptedServer(const std::function<void(httplib::Server&)>& routes) {
  routes(srv_);
  port_ = srv_.bind_to_any_port("127.0.0.1");
  url_ = fmt::format("http://127.0.0.1:{}", port_);
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
}

ScriptedServer::~ScriptedServer() {
  // listen_after_bind returns only once the server stops, so stop comes before join.
  srv_.stop();
  thread_.join();
}

}  // namespace testsupport
