// A settings console for tests: a real ui::Server on a free 127.0.0.1 port
// over a real settings store in a temp dir and a real log ring, with a
// runtime that hands out real Tally and server clients for the stored
// settings; and a small HTTP client that sends exactly the bytes a test
// writes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "config/store.h"
#include "logging/log.h"
#include "logging/ring.h"
#include "support/fixtures.h"
#ifndef _WIN32
#include "support/tally_sim.h"
#endif
#include "ui/server.h"

namespace uitest {

using Json = nlohmann::ordered_json;

// One HTTP answer as it came.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (name compared ignoring case), or "".
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  Json JSON() const { return Json::parse(body, nullptr, false); }
};

// One TCP connection to 127.0.0.1 with a 30 s limit on every read.
class Conn {
 public:
  static std::optional<Conn> Dial(int port);
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}
  ~Conn();

  bool Send(std::string_view bytes);
  // Reads one answer (its body by Content-Length; none for a HEAD request).
  std::optional<Reply> Read(bool head = false);
  // True once the server has closed the connection: no more bytes come.
  bool Closed();

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_;
  std::string buf_;
};

// A request as the test spells it; "Host: 127.0.0.1:PORT" and
// "Connection: close" are added unless the test gives its own headers of
// those names.
struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with Content-Length
};
std::string Bytes(const Request& r, int port);

#ifndef _WIN32
// Waits up to 20 s until the simulator has read n requests; true when it has.
bool WaitForRequests(const testsupport::TallySim& sim, size_t n);
#endif

// Log records the console wrote, as text lines.
class LogCapture : public logging::Handler {
 public:
  bool Enabled(logging::Level level) const override { return level >= logging::Level::Info; }
  void Handle(const logging::Record& record) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string lines_;
};

// What the relay offers the console, built from the stored settings: the
// Tally client is made once and then handed out again, the server client is
// made anew for each call.
class TestRuntime {
 public:
  explicit TestRuntime(std::shared_ptr<config::Store> store) : store_(std::move(store)) {}
  void RefreshConfig() { ++refreshes; }
  base::Result<std::shared_ptr<quillmere::Client>> ServerClient();
  relay::Status Status();
  std::shared_ptr<tally::Client> TallyClient();
  void TallyChecked(const std::shared_ptr<tally::Client>& /*client*/, const tally::Health& /*health*/) {
    ++tallyChecks;
  }

  std::atomic<int> refreshes{0};
  std::atomic<int> tallyChecks{0};

 private:
  std::shared_ptr<config::Store> store_;
  std::mutex mu_;
  std::shared_ptr<tally::Client> tally_;
};

// The console's timings in these tests: short enough that no test waits
// long for one, long enough that a loaded machine does not trip them.
inline constexpr ui::Options kTestOptions{
    .HeadTimeout = std::chrono::milliseconds(1500),
    .IdleTimeout = std::chrono::milliseconds(1500),
    .BodyTimeout = std::chrono::milliseconds(1500),
    .ShutdownGrace = std::chrono::milliseconds(2500),
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts (or restarts) the console on a free port with these options,
  // over runtime, or over rt when none is given.
  void StartServer(ui::Options options, std::shared_ptr<ui::Runtime> runtime = nullptr);

  // Cancels Run and waits for it to return.
  void StopRun();

  std::optional<Reply> Send(const Request& r);
  std::optional<Reply> Get(const std::string& target) { return Send({.target = target}); }
  std::optional<Reply> PostJSON(const std::string& target, const std::string& body) {
    return Send({.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body});
  }
  // The settings file's bytes, "" when there is none.
  std::string File() const;
  // Points the stored Tally settings at port.
  void SetTally(int port);

  testsupport::TempDir dir;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<logging::Ring> ring;
  std::shared_ptr<LogCapture> logs;
  std::shared_ptr<TestRuntime> rt;
  std::unique_ptr<ui::Server> server;
  int port = 0;
  base::Error runErr;
  std::atomic<bool> runReturned{false};

 private:
  std::shared_ptr<logging::Handler> savedHandler_;
  base::CancelFunc cancel_;
  std::jthread runner_;
};

}  // namespace uitest
