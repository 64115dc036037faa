/*
 * Runs the agent binary as a child process on one temp data directory and lets a test drive it.
 * WriteSettings comes before the first console call, since it picks the port that Console, and
 * through it Status and Nudge, dials. Start numbers each run, and Log and Streams find their files
 * by that number. Stop and Kill clear child_, after which Start can run again on the same
 * directory.
 */
#include "support/agent.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/file.h"
#include "support/env.h"

namespace testsupport {

using Json = nlohmann::ordered_json;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // cond is tested before the clock, so it runs at least once even with a zero limit, and once
    // more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Agent::~Agent() {
  if (child_) child_->Stop(std::chrono::seconds(5));
}

void Agent::WriteSettings(const AgentSettings& s) {
  consolePort_ = FreePort();
  Json cfg = {
      {"server",
       {{"base_url", s.serverURL},
        {"client_id", s.clientID},
        {"client_secret_sealed", "plain:" + s.clientSecret},
        {"proxy", "none"}}},
      {"tally", {{"host", "127.0.0.1"}, {"port", s.tallyPort}, {"encoding", "utf8"}, {"timeout_ms", s.tallyTimeoutMS}}},
      {"ui", {{"port", consolePort_}}}};
  ASSERT_FALSE(base::WriteFile(dir_ / "config.json", cfg.dump(2), 0600));
}

void Agent::Start(const std::vector<std::pair<std::string, std::string>>& env) {
  ASSERT_FALSE(Running()) << "the agent is running already";
  // The child takes its environment when it starts, so the guards need to last only until
  // StartChild returns. Those in extra are set later, so they can override the first three, and
  // they are undone first.
  EnvGuard dataDir("QUILLMERE_TALLY_AGENT_DIR", dir_.Path().c_str());
  EnvGuard debug("QUILLMERE_TALLY_AGENT_DEBUG", nullptr);
  EnvGuard lock(kAgentTestLockEnv, AgentTestLock("agent").c_str());
  std::vector<std::unique_ptr<EnvGuard>> extra;
  for (const auto& [k, v] : env) extra.push_back(std::make_unique<EnvGuard>(k.c_str(), v.c_str()));
  ++runs_;
  const std::string run = "run-" + std::to_string(runs_);
  auto started = StartChild({QTA_BUILD_DIR "/quillmere-tally-agent", "console"}, dir_ / (run + ".stdout"),
                            dir_ / (run + ".stderr"));
  ASSERT_TRUE(started) << started.error().Message();
  child_ = std::move(*started);
}

int Agent::Stop(std::chrono::milliseconds grace) {
  if (!child_) return -1;
  int status = child_->Stop(grace);
  // child_ stays set when the process exits by itself; this reset is what makes a second Stop
  // return -1.
  child_.reset();
  return status;
}

void Agent::Kill() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  // SIGKILL does not act at once; waiting makes sure the process is gone before a next Start uses
  // the directory.
  child_->Wait();
  child_.reset();
}

void Agent::Signal(int sig) {
  if (child_) child_->Signal(sig);
}

bool Agent::WaitExit(std::chrono::milliseconds limit) {
  return WaitUntil([this] { return !Running(); }, limit);
}

std::string Agent::Log() const {
  return base::ReadFile(dir_ / ("run-" + std::to_string(runs_) + ".stderr")).value_or("");
}

std::string Agent::Streams() const {
  std::string all;
  for (int i = 1; i <= runs_; ++i) {
    for (const char* stream : {".stdout", ".stderr"}) {
      all += base::ReadFile(dir_ / ("run-" + std::to_string(i) + stream)).value_or("");
    }
  }
  return all;
}

bool Agent::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
}

std::optional<std::pair<int, std::string>> Agent::Console(const std::string& method, const std::string& path,
                                                          const std::string& body) const {
  httplib::Client cli("127.0.0.1", consolePort_);
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(60));
  httplib::Result res = method == "GET" ? cli.Get(path.c_str()) : cli.Post(path.c_str(), body, "application/json");
  if (!res) return std::nullopt;
  return std::make_pair(res->status, res->body);
}

Json Agent::Status() const {
  auto res = Console("GET", "/api/status");
  if (!res || res->first != 200) return nullptr;
  Json v = Json::parse(res->second, nullptr, false);
  // With exceptions off, a bad body parses to a discarded value, which is no object and gives
  // null; a missing member gives null too.
  return v.is_object() ? v["status"] : Json();
}

bool Agent::Nudge() const {
  auto res = Console("POST", "/api/config", "{}");
  return res && res->first == 200;
}

}  // namespace testsupport
