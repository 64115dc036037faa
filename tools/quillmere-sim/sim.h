// The simulated Quillmere server: the five agent endpoints, the request
// queue behind the long poll, the records of what the agent sent, the fault
// rules, and the admin API under /sim/ that tests and the demo drive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::ordered_json;

struct Config {
  std::string clientID = "agent-1";
  std::string clientSecret = "secret-1";
  int64_t tokenLifetime = 3600;  // expires_in, seconds; 0 or less: tokens never expire here
  std::chrono::milliseconds pollHold{25000};
  std::string agentID = "agt_sim";
  std::string agentName = "Quillmere simulator";
  std::string minAgentVersion;  // empty: poll answers carry no server member
  std::string token;            // empty: every token issued is a new random one
  bool keepBodies = true;       // result records carry the decompressed Tally body
  bool verbose = false;
};

class Sim {
 public:
  explicit Sim(Config cfg);

  // Registers every route on srv.
  void Install(httplib::Server& srv);
  // Ends held polls and injected delays at once (before the server stops).
  void Stop();
  // Queues the demo's Tally request unless an earlier one is still waiting.
  void EnqueueDemo();

 private:
  // A fault rule from POST /sim/fail.
  struct Rule {
    std::string endpoint;  // token, poll, result, logs, ping or *
    int status = 0;        // 0: only delay, then answer normally
    std::string body;
    std::string contentType;
    httplib::Headers headers;
    std::chrono::milliseconds delay{0};
    int remaining = -1;   // -1: every time
    bool record = false;  // result and logs: take the request as usual, then answer as the rule says
    bool reset = false;   // abort the connection with a TCP reset instead of answering
  };

  void handleToken(const httplib::Request& req, httplib::Response& res);
  void handlePoll(const httplib::Request& req, httplib::Response& res);
  void handleResult(const httplib::Request& req, httplib::Response& res);
  void handleLogs(const httplib::Request& req, httplib::Response& res);
  void handlePing(const httplib::Request& req, httplib::Response& res);

  void adminEnqueue(const httplib::Request& req, httplib::Response& res);
  void adminList(const httplib::Request& req, httplib::Response& res, const std::vector<Json>& records, const char* key,
                 const std::function<bool(const Json&)>& match);
  void adminFail(const httplib::Request& req, httplib::Response& res);
  void adminConfig(const httplib::Request& req, httplib::Response& res);
  void adminReset(httplib::Response& res);
  void adminState(httplib::Response& res);

  // Applies the first fault rule for endpoint; true when it answered. A
  // rule that records goes to *after instead (when given), for the handler
  // to answer with once it took the request.
  bool injectFault(const char* endpoint, const httplib::Request& req, httplib::Response& res,
                   std::optional<Rule>* after = nullptr);
  static void answer(const Rule& rule, const httplib::Request& req, httplib::Response& res);
  // True when the request carries a live token; else answers 401.
  bool authorize(const httplib::Request& req, httplib::Response& res);
  Json configView() const;  // under mu_
  void print(const std::string& line);

  std::mutex mu_;
  std::condition_variable changed_;  // new work, new records, reset or stop
  Config cfg_;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // grows at each reset, ending held polls
  uint64_t nextID_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_;  // token -> expiry
  std::deque<Json> queue_;
  std::vector<Json> polls_, results_, logBatches_;
  std::map<std::string, int> seenResults_;
  std::vector<Rule> rules_;
  std::map<std::string, int64_t> counts_;
  std::mutex outMu_;
};

}  // namespace sim
