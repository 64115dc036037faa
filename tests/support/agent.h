// build/quillmere-tally-agent in console mode as a child process of a test:
// its settings written into a temp data directory, its console reached over
// loopback, its log read back; stopped, killed and started again on the
// same data directory as a test needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.h"
#include "support/fixtures.h"

namespace testsupport {

struct AgentSettings {
  std::string serverURL;  // the server's base URL
  std::string clientID = "agent-1";
  std::string clientSecret = "secret-1";  // written in clear; the agent seals it in place
  int tallyPort = 0;
  int64_t tallyTimeoutMS = 5000;
};

class Agent {
 public:
  // A data directory of its own; nothing runs yet.
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // Writes config.json for these settings (with a free console port).
  void WriteSettings(const AgentSettings& s);
  // Starts the agent ("console") on the data directory as it is, with these
  // extra environment variables. Each start has standard streams of its own
  // (run-N.stdout, run-N.stderr). Fails the calling test when it cannot.
  void Start(const std::vector<std::pair<std::string, std::string>>& env = {});
  // SIGTERM, then SIGKILL after grace; the exit status (128 + the signal
  // when one ended it); -1 when it was not running.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // SIGKILL at once, and reaped.
  void Kill();
  // Sends sig without waiting.
  void Signal(int sig);
  bool Running() const { return child_ && child_->Running(); }
  // Waits up to limit for the process to exit by itself; true when it did.
  bool WaitExit(std::chrono::milliseconds limit);
  int Pid() const { return child_ ? child_->Pid() : -1; }

  const TempDir& Dir() const { return dir_; }
  std::string DataDir() const { return dir_.Path().string(); }
  int ConsolePort() const { return consolePort_; }
  // Standard error (the log lines in console mode) of the current start.
  std::string Log() const;
  // Standard output and error of every start so far.
  std::string Streams() const;
  // Waits up to limit for the current start's log to hold text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // One console call; the status and the body, or nothing when the console
  // did not answer.
  std::optional<std::pair<int, std::string>> Console(const std::string& method, const std::string& path,
                                                     const std::string& body = "") const;
  // The "status" member of GET /api/status; null when the console did not answer.
  nlohmann::ordered_json Status() const;
  // Saves no change through the console, which wakes the relay from any
  // wait; true when the save succeeded.
  bool Nudge() const;

 private:
  TempDir dir_;
  mutable std::optional<base::Process> child_;  // mutable: Running collects a child that has exited
  int consolePort_ = 0;
  int runs_ = 0;
};

// Polls cond every 20 ms until it holds or limit passes; its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace testsupport
