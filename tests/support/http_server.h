// A cpp-httplib server on 127.0.0.1 with a free port and routes the test
// writes, for answers that are clearer scripted than simulated.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace testsupport {

class ScriptedServer {
 public:
  // routes registers the handlers; the server runs until destruction.
  explicit ScriptedServer(const std::function<void(httplib::Server&)>& routes);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& URL() const { return url_; }
  int Port() const { return port_; }

 private:
  httplib::Server srv_;
  std::string url_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
