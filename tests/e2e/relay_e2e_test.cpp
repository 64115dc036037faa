// The real agent (build/quillmere-tally-agent console) between quillmere-sim
// and tally-sim: what crosses the wire on each side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "support/child.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "support/quillmere_sim.h"
#include "support/raw_server.h"
#include "support/tally_sim.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Json = nlohmann::ordered_json;

namespace {

// How a test starts the agent.
struct AgentOptions {
  std::string tallyHost = "127.0.0.1";
  std::string serverHost = "127.0.0.1";
  // A host name whose lookup takes 30 s (tests/support/slow_lookup.c).
  std::string slowName;
  bool waitForPoll = true;
  // One malloc arena: the agent's address space then stays put, so a test
  // can set a limit on it that leaves a known room.
  bool oneArena = false;
};

class RelayE2E : public testing::Test {
 protected:
  void SetUp() override {
    sim = testsupport::QuillmereSim::Start({"--poll-hold", "5s"});
    ASSERT_TRUE(sim);
  }
  void TearDown() override {
    if (agent) {
      EXPECT_EQ(agent->Stop(10s), 0) << Log();
    }
  }

  // Tally for this test.
  void StartTally(std::vector<std::string> args) {
    tally = testsupport::TallySim::Start(std::move(args));
    ASSERT_TRUE(tally);
  }

  // Writes config.json (the secret in clear text, which the agent seals in
  // place) and starts the agent in console mode; returns once it polled.
  void StartAgent(int tallyPort, const AgentOptions& o = {}) {
    Json cfg = {{"server",
                 {{"base_url", "http://" + o.serverHost + ":" + std::to_string(sim->Port())},
                  {"client_id", "agent-1"},
                  {"client_secret_sealed", "plain:secret-1"},
                  {"proxy", "none"}}},
                {"tally", {{"host", o.tallyHost}, {"port", tallyPort}, {"encoding", "utf8"}, {"timeout_ms", 5000}}},
                {"ui", {{"port", testsupport::FreePort()}}}};
    ASSERT_FALSE(base::WriteFile(dir / "config.json", cfg.dump(2), 0600));
    testsupport::EnvGuard dataDir("QUILLMERE_TALLY_AGENT_DIR", dir.Path().c_str());
    testsupport::EnvGuard debug("QUILLMERE_TALLY_AGENT_DEBUG", nullptr);
    testsupport::EnvGuard lock(testsupport::kAgentTestLockEnv, testsupport::AgentTestLock("e2e").c_str());
    // The slow lookup is loaded ahead of everything, AddressSanitizer's
    // runtime included, which it is told to accept.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    testsupport::EnvGuard preload("LD_PRELOAD", o.slowName.empty() ? std::getenv("LD_PRELOAD") : QTA_SLOW_LOOKUP_LIB);
    testsupport::EnvGuard asanGuard("ASAN_OPTIONS", o.slowName.empty() ? asan : asanOptions.c_str());
    testsupport::EnvGuard slowName("QTA_SLOW_LOOKUP_NAME", o.slowName.empty() ? nullptr : o.slowName.c_str());
    testsupport::EnvGuard slowMS("QTA_SLOW_LOOKUP_MS", o.slowName.empty() ? nullptr : "30000");
    testsupport::EnvGuard arenas("MALLOC_ARENA_MAX", o.oneArena ? "1" : std::getenv("MALLOC_ARENA_MAX"));
    auto started =
        testsupport::StartChild({QTA_BUILD_DIR "/quillmere-tally-agent", "console"}, dir / "stdout", dir / "stderr");
    ASSERT_TRUE(started) << started.error().Message();
    agent = std::move(*started);
    if (o.waitForPoll) {
      ASSERT_EQ(Polls(1).size(), 1u) << Log();
    }
  }

  // Waits up to 20 s for the agent's log to hold text.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The agent's log lines so far.
  std::string Log() const { return base::ReadFile(dir / "stderr").value_or(""); }
  // Waits up to 20 s for at least n polls; all of them.
  Json Polls(int n) { return sim->Get("/sim/polls?wait_ms=20000&min=" + std::to_string(n))["polls"]; }
  // Queues a request; returns its id.
  std::string Enqueue(const Json& rpc) { return sim->Post("/sim/rpc", rpc)["rpc_id"]; }
  // Waits up to 20 s for a result for id; every result posted for it.
  Json Results(const std::string& id) { return sim->Get("/sim/results?wait_ms=20000&rpc_id=" + id)["results"]; }
  // The one result for id.
  Json Result(const std::string& id) {
    Json all = Results(id);
    EXPECT_EQ(all.size(), 1u) << all.dump();
    return all.empty() ? Json() : all[0]["result"];
  }

  testsupport::TempDir dir;
  std::unique_ptr<testsupport::QuillmereSim> sim;
  std::unique_ptr<testsupport::TallySim> tally;
  std::optional<base::Process> agent;
};

TEST_F(RelayE2E, ARequestAndItsAnswerCrossByteForByte) {
  StartTally({"--answer-size", "20000", "--encoding", "utf8"});
  StartAgent(tally->Port());

  // The sealed secret replaced the clear one.
  std::string settings = base::ReadFile(dir / "config.json").value();
  EXPECT_THAT(settings, Not(HasSubstr("secret-1")));

  const std::string body = std::string("<ENVELOPE><HEADER>\xe2\x82\xb9</HEADER>\0\r\n</ENVELOPE>", 37);
  std::string id =
      Enqueue({{"rpc_id", "r 1/a"},
               {"body_b64", base::Base64Encode(body)},
               {"content_type", "text/xml;charset=utf-8"},
               {"headers", {{"x-company", "Acme"}, {"Proxy-Authorization", "x"}, {"Accept-Encoding", "gzip"}}},
               {"deadline_ms", 5000}});
  Json results = Results(id);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["raw_id"], "r%201%2Fa");
  Json result = results[0]["result"];

  // What Tally got.
  auto seen = tally->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/xml;charset=utf-8");
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].Header("X-Company"), "Acme");
  EXPECT_EQ(seen[0].Count("Proxy-Authorization"), 0u);
  EXPECT_EQ(seen[0].Count("Accept-Encoding"), 0u);

  // What the server got: Tally's answer, gunzipped, byte for byte as Tally
  // sends it to anyone.
  httplib::Client direct("127.0.0.1", tally->Port());
  auto answer = direct.Post("/", "<x/>", "text/xml");
  ASSERT_TRUE(answer);
  EXPECT_EQ(result["outcome"], "answered");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["content_type"], answer->get_header_value("Content-Type"));
  EXPECT_EQ(result["truncated"], false);
  EXPECT_FALSE(result.contains("error"));
  ASSERT_TRUE(results[0].contains("body_b64")) << results[0].dump();
  EXPECT_EQ(base::Base64Decode(results[0]["body_b64"].get<std::string>()).value(), answer->body);
  EXPECT_EQ(answer->body.size(), 20000u);

  // The polls: the relay's view, and the request's summary once it was done.
  Json polls = Polls(2);
  Json first = polls[0]["request"];
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"instance_id", "hostname", "agent_version", "os", "arch", "state", "last_rpc"}));
  EXPECT_THAT(first["instance_id"].get<std::string>(), testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_EQ(first["agent_version"], "0.2.0");
  EXPECT_EQ(first["os"], "linux");
  EXPECT_EQ(first["state"], "connecting");
  EXPECT_TRUE(first["last_rpc"].is_null());
  EXPECT_EQ(polls[0]["user_agent"], "quillmere-tally-agent/0.2.0");
  Json after = polls.back()["request"];
  EXPECT_EQ(after["instance_id"], first["instance_id"]);
  EXPECT_EQ(after["state"], "idle");
  EXPECT_EQ(after["last_rpc"],
            (Json{{"id", "r 1/a"}, {"outcome", "answered"}, {"status", 200}, {"elapsed_ms", result["elapsed_ms"]}}));

  // The first good poll shipped the agent's log lines, in UTC.
  Json batches = sim->Get("/sim/logs?wait_ms=20000")["batches"];
  ASSERT_GE(batches.size(), 1u);
  std::vector<std::string> messages;
  for (const Json& e : batches[0]["entries"]) {
    messages.push_back(e["message"]);
    EXPECT_THAT(e["time"].get<std::string>(), testing::EndsWith("Z"));
  }
  EXPECT_THAT(messages, testing::IsSupersetOf({"agent initialised", "relay started"}));
  EXPECT_THAT(Log(), HasSubstr("msg=\"relayed a request\" rpc=\"r 1/a\" outcome=answered status=200 ms="));
  EXPECT_THAT(Log(), Not(HasSubstr("secret-1")));
}

TEST_F(RelayE2E, ResultsAreRetriedUntilTakenAndNeverAfterARefusal) {
  StartTally({"--echo"});
  StartAgent(tally->Port());

  ASSERT_TRUE(sim->Post("/sim/fail", {{"endpoint", "result"}, {"status", 503}, {"times", 3}}).is_object());
  std::string retried = Enqueue({{"body", "<a/>"}, {"deadline_ms", 2000}});
  EXPECT_EQ(Result(retried)["outcome"], "answered");
  EXPECT_EQ(sim->Count("faults"), 3);  // four posts in all

  ASSERT_TRUE(sim->Post("/sim/fail", {{"endpoint", "result"}, {"status", 410}, {"times", 1}}).is_object());
  std::string settled = Enqueue({{"body", "<b/>"}, {"deadline_ms", 2000}});
  for (int i = 0; i < 2000 && Log().find("already settled") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sim->Count("faults"), 4);
  EXPECT_TRUE(sim->Get("/sim/results?rpc_id=" + settled)["results"].empty());

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"the server had already settled this request\" rpc=" + settled));
  size_t retries = 0;
  for (size_t at = 0;
       (at = log.find("msg=\"could not deliver a result; retrying\" rpc=" + retried, at)) != std::string::npos; ++at) {
    ++retries;
  }
  EXPECT_EQ(retries, 3u);
  EXPECT_THAT(log, Not(HasSubstr("giving up")));
  EXPECT_THAT(log, Not(HasSubstr("refused the result")));
}

TEST_F(RelayE2E, AnyTwoHundredAnswerMeansDeliveredOrShipped) {
  // The server takes each result and log batch but answers without the
  // record the agent might expect: 204, an empty 200, a 200 that is no JSON.
  ASSERT_TRUE(
      sim->Post("/sim/fail", {{"endpoint", "logs"}, {"status", 204}, {"record", true}, {"times", 1}}).is_object());
  const Json answers[] = {
      {{"status", 204}},
      {{"status", 200}, {"body", ""}},
      {{"status", 200}, {"body", "ok"}},
      {{"status", 202}, {"body", "<html>accepted</html>"}, {"content_type", "text/html"}},
  };
  for (Json rule : answers) {
    rule["endpoint"] = "result";
    rule["record"] = true;
    rule["times"] = 1;
    ASSERT_TRUE(sim->Post("/sim/fail", rule).is_object());
  }
  StartTally({"--echo"});
  StartAgent(tally->Port());

  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(answers); ++i) {
    ids.push_back(Enqueue({{"body", "<r" + std::to_string(i) + "/>"}, {"deadline_ms", 2000}}));
    ASSERT_EQ(Results(ids.back()).size(), 1u);
  }
  // A result taken as not delivered would be posted again within a second.
  std::this_thread::sleep_for(1500ms);
  for (const std::string& id : ids) {
    Json results = sim->Get("/sim/results?rpc_id=" + id)["results"];
    ASSERT_EQ(results.size(), 1u) << id;
    EXPECT_EQ(results[0]["result"]["outcome"], "answered");
  }
  EXPECT_EQ(sim->Count("faults"), static_cast<int64_t>(std::size(answers)) + 1);
  EXPECT_EQ(sim->Get("/sim/logs")["batches"].size(), 1u);
  std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr("could not deliver a result")));
  EXPECT_THAT(log, Not(HasSubstr("giving up")));
  EXPECT_THAT(log, Not(HasSubstr("could not ship agent logs")));
}

TEST_F(RelayE2E, ANameLookupThatHangsEndsAtTheRequestsDeadline) {
  StartTally({"--echo"});
  StartAgent(tally->Port(), {.tallyHost = "slow-tally.test", .slowName = "slow-tally.test"});
  const auto start = std::chrono::steady_clock::now();
  std::string id = Enqueue({{"body", "<a/>"}, {"deadline_ms", 1500}});
  Json result = Result(id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the lookup alone takes 30 s
  EXPECT_EQ(result["outcome"], "not_sent");
  EXPECT_THAT(result.value("error", ""),
              StartsWith("Tally at slow-tally.test:" + std::to_string(tally->Port()) + " did not respond within 1s."));
  EXPECT_TRUE(tally->Requests().empty());
  // And the next request is not held up by the lookup left behind.
  const auto next = std::chrono::steady_clock::now();
  EXPECT_EQ(Result(Enqueue({{"body", "<b/>"}, {"deadline_ms", 1500}}))["outcome"], "not_sent");
  EXPECT_LT(std::chrono::steady_clock::now() - next, 10s);
}

TEST_F(RelayE2E, TheAgentStopsAtOnceWhileANameLookupHangs) {
  StartAgent(testsupport::FreePort(),
             {.serverHost = "slow-quillmere.test", .slowName = "slow-quillmere.test", .waitForPoll = false});
  ASSERT_TRUE(WaitForLog("msg=\"relay started\"")) << Log();
  std::this_thread::sleep_for(500ms);  // the poll's lookup is under way
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->Stop(10s), 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  agent.reset();
  EXPECT_THAT(Log(), HasSubstr("msg=\"relay stopped\""));
  EXPECT_EQ(sim->Count("token_requests"), 0);
}

// Writes n bytes that do not compress into dir's file name; its path.
std::string incompressibleFile(const testsupport::TempDir& dir, const std::string& name, size_t n) {
  std::string bytes(n, '\0');
  std::mt19937_64 random(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  EXPECT_FALSE(base::WriteFile(dir / name, bytes, 0600));
  return dir / name;
}

// Limits pid's address space to what it uses now plus room.
void limitAddressSpace(pid_t pid, size_t room) {
  const std::string status = base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  const size_t at = status.find("VmSize:");
  ASSERT_NE(at, std::string::npos);
  const rlim_t limit = std::stoull(status.substr(at + 7)) * 1024 + room;
  const rlimit rl{limit, limit};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &rl, nullptr), 0);
}

TEST_F(RelayE2E, AnAnswerBeyondTheMemoryLeftStillGetsItsOutcomeDelivered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory leaves no address-space limit to set";
#endif
  // 120 MiB of address space beyond what the idle agent uses: a 40 MiB
  // answer that does not compress fits as its base64 text (53 MiB), a
  // 96 MiB one (128 MiB of text) does not.
  struct Case {
    size_t size;
    bool carried;
  };
  for (const Case c : {Case{40 << 20, true}, Case{96 << 20, false}}) {
    SCOPED_TRACE(c.size);
    if (agent) {
      EXPECT_EQ(agent->Stop(10s), 0);
      agent.reset();
    }
    ASSERT_TRUE(sim->Post("/sim/reset").is_object());
    const std::string answer = incompressibleFile(dir, "answer.bin", c.size);
    StartTally({"--answer-file", answer});
    StartAgent(tally->Port(), {.oneArena = true});
    limitAddressSpace(agent->Pid(), 120 << 20);

    const std::string id = Enqueue({{"body", "<export/>"}, {"deadline_ms", 120000}});
    Json results;
    for (int i = 0; i < 240 && results.empty() && agent->Running(); ++i) {
      results = sim->Get("/sim/results?wait_ms=500&rpc_id=" + id)["results"];
    }
    ASSERT_TRUE(agent->Running()) << Log();
    ASSERT_EQ(results.size(), 1u) << Log();
    Json result = results[0]["result"];
    EXPECT_EQ(result["outcome"], "answered");
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(result["truncated"], false);
    if (c.carried) {
      EXPECT_FALSE(result.contains("error")) << result.value("error", "");
      ASSERT_TRUE(results[0].contains("body_b64")) << results[0].value("body_error", "");
      EXPECT_TRUE(base::Base64Decode(results[0]["body_b64"].get<std::string>()).value() ==
                  base::ReadFile(answer).value());
    } else {
      EXPECT_FALSE(result.contains("body_gzip_b64"));
      EXPECT_EQ(result.value("error", ""),
                "Tally's answer of " + std::to_string(c.size) + " bytes could not be carried: out of memory");
      EXPECT_THAT(Log(), HasSubstr("level=ERROR msg=\"could not carry Tally's answer\""));
    }
    // The loop goes on: the next request (cut to 10 bytes) is carried too.
    Json next = Result(Enqueue({{"body", "<next/>"}, {"max_response_bytes", 10}}));
    EXPECT_EQ(next["outcome"], "answered");
    EXPECT_EQ(next["truncated"], true);
  }
  EXPECT_EQ(agent->Stop(10s), 0) << Log();
  agent.reset();
  EXPECT_THAT(Log(), Not(HasSubstr("terminate")));
}

TEST_F(RelayE2E, EachOutcomeOfTally) {
  struct Case {
    const char* name;
    std::vector<std::string> tallyArgs;  // none: nothing listens
    Json rpc;
    std::string outcome;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      {"refused", {}, {{"body", "<a/>"}}, "not_sent", "Could not connect to Tally at 127.0.0.1:"},
      {"hangs", {"--hang"}, {{"body", "<a/>"}, {"deadline_ms", 400}}, "unknown", "Tally at 127.0.0.1:"},
      {"closes mid-answer",
       {"--close-mid-answer", "--answer-size", "4000"},
       {{"body", "<a/>"}},
       "unknown",
       "Could not reach Tally at 127.0.0.1:"},
      {"too long",
       {"--answer-size", "150", "--encoding", "utf8"},
       {{"body", "<a/>"}, {"max_response_bytes", 100}},
       "answered",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (agent) {
      EXPECT_EQ(agent->Stop(10s), 0);
      agent.reset();
    }
    ASSERT_TRUE(sim->Post("/sim/reset").is_object());
    int port = testsupport::FreePort();
    if (!c.tallyArgs.empty()) {
      StartTally(c.tallyArgs);
      port = tally->Port();
    }
    StartAgent(port);
    Json result = Result(Enqueue(c.rpc));
    EXPECT_EQ(result["outcome"], c.outcome);
    if (c.error.empty()) {
      EXPECT_FALSE(result.contains("error"));
      EXPECT_EQ(result["status"], 200);
      EXPECT_EQ(result["truncated"], true);
    } else {
      EXPECT_THAT(result.value("error", ""), StartsWith(c.error));
      EXPECT_FALSE(result.contains("status"));
    }
    EXPECT_FALSE(result.contains("body_gzip_b64"));
    EXPECT_THAT(Log(), HasSubstr(" outcome=" + c.outcome + " "));
  }
  // The hang was cut at the request's deadline, not at Tally's time-out of 5 s.
  EXPECT_THAT(Log(), Not(HasSubstr("giving up")));
}

TEST_F(RelayE2E, BadRequestsFromTheServerAreVisibleAndLoseNothing) {
  StartTally({"--echo"});
  StartAgent(tally->Port());
  const std::string b64 = base::Base64Encode("<x/>");

  // Requests that decode: each gets a result.
  struct Carried {
    Json raw;
    std::string outcome;
    std::string error;  // the start of it
  };
  const Carried carried[] = {
      {{{"rpc_id", "not-b64"}, {"body_b64", "%%%="}},
       "not_sent",
       "the server's request body is not valid base64: illegal base64 data at input byte 0"},
      {{{"rpc_id", "neg-deadline"}, {"body_b64", b64}, {"deadline_ms", -5}}, "answered", ""},
      {{{"rpc_id", "huge-deadline"}, {"body_b64", b64}, {"deadline_ms", 99999999999}}, "answered", ""},
      {{{"rpc_id", "no-limit"}, {"body_b64", b64}, {"max_response_bytes", -1}}, "answered", ""},
      {{{"rpc_id", "max-limit"}, {"body_b64", b64}, {"max_response_bytes", 9223372036854775807}}, "answered", ""},
      {{{"rpc_id", "null-headers"}, {"body_b64", b64}, {"headers", nullptr}, {"content_type", nullptr}},
       "answered",
       ""},
      {{{"rpc_id", "bad-header-name"}, {"body_b64", b64}, {"headers", {{"bad name", "x"}}}},
       "not_sent",
       "Could not reach Tally at 127.0.0.1:"},
      {{{"rpc_id", "header-injection"}, {"body_b64", b64}, {"headers", {{"X-A", "1\r\nX-Evil: 2"}}}},
       "not_sent",
       "Could not reach Tally at 127.0.0.1:"},
  };
  for (const Carried& c : carried) {
    SCOPED_TRACE(c.raw.dump());
    Enqueue({{"raw", c.raw}});
    Json result = Result(c.raw["rpc_id"]);
    EXPECT_EQ(result["outcome"], c.outcome);
    if (!c.error.empty()) {
      EXPECT_THAT(result.value("error", ""), StartsWith(c.error));
    }
  }
  // Tally saw only the requests it could be sent, and nothing of the
  // injected header.
  auto seen = tally->Requests();
  EXPECT_EQ(seen.size(), 5u);
  for (const auto& r : seen) EXPECT_EQ(r.Count("X-Evil"), 0u);

  // Answers that do not decode: the poll fails, which the log and the next
  // poll (the relay's state and last error) show; the loop goes on.
  struct Undecodable {
    Json raw;
    std::string why;
  };
  const Undecodable undecodable[] = {
      {"text", "cannot unmarshal string into field rpc of type object"},
      {Json::array(), "cannot unmarshal array into field rpc of type object"},
      {{{"rpc_id", 7}}, "into field rpc.rpc_id of type string"},
      {{{"rpc_id", "x"}, {"deadline_ms", "soon"}}, "into field rpc.deadline_ms of type int64"},
      {{{"rpc_id", "x"}, {"max_response_bytes", 1e30}}, "into field rpc.max_response_bytes of type int64"},
      {{{"rpc_id", "x"}, {"headers", {{"X-A", 5}}}}, "into field rpc.headers"},
  };
  for (const Undecodable& u : undecodable) {
    SCOPED_TRACE(u.raw.dump());
    const size_t before = Polls(1).size();
    Enqueue({{"raw", u.raw}});
    // One of the next polls reports the failure.
    bool reported = false;
    for (int n = static_cast<int>(before) + 1; n <= static_cast<int>(before) + 3 && !reported; ++n) {
      Json polls = Polls(n);
      for (size_t i = before; i < polls.size() && !reported; ++i) {
        Json req = polls[i]["request"];
        std::string error = req.value("last_error", "");
        reported = req["state"] == "degraded" && error.find(u.why) != std::string::npos &&
                   error.starts_with("Cannot reach Quillmere: /backend/tally-agent/v3/poll: response was not JSON");
      }
    }
    EXPECT_TRUE(reported);
    EXPECT_THAT(Log(), HasSubstr(u.why));
    // A poll that succeeds ends the backoff, so that the next row waits the
    // first window alone and not the sum of growing ones.
    Enqueue({{"raw", nullptr}});
  }
  // A null request is no work at all.
  Enqueue({{"raw", nullptr}});
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"poll failed\" error=\"/backend/tally-agent/v3/poll: response was not "
                             "JSON (is the server URL correct?): json: cannot unmarshal"));
  EXPECT_EQ(sim->Count("results"), 8);
  // Still working.
  EXPECT_EQ(Result(Enqueue({{"body", "<after/>"}}))["outcome"], "answered");
}

TEST_F(RelayE2E, InterruptedWhileTallyWorksPostsTheResultOnceAndExits) {
  StartTally({"--delay", "60000"});
  StartAgent(tally->Port());
  std::string id = Enqueue({{"body", "<slow/>"}, {"deadline_ms", 60000}});
  for (int i = 0; i < 2000 && tally->Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tally->Requests().size(), 1u);

  const auto interrupted = std::chrono::steady_clock::now();
  agent->Signal(SIGINT);
  while (agent->Running() && std::chrono::steady_clock::now() - interrupted < 20s) std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_FALSE(agent->Running());
  EXPECT_EQ(agent->Stop(10s), 0);
  agent.reset();
  EXPECT_LT(took, 10s);  // generous: the stop budget of a result is 2 s

  Json results = sim->Get("/sim/results?rpc_id=" + id)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["outcome"], "unknown");
  EXPECT_THAT(results[0]["result"].value("error", ""), HasSubstr("context canceled"));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("msg=\"agent stopping\""));
  EXPECT_THAT(log, HasSubstr("msg=\"relay stopped\""));
  EXPECT_THAT(log, Not(HasSubstr("level=ERROR")));
}

// A connection to the console at port: a descriptor, or -1.
int dialConsole(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Idle and busy connections to the console cannot take the descriptors the
// relay needs, nor keep a newcomer out: the agent starts under systemd's
// default soft limit of 1024 descriptors, 1,000 connections stay silent and
// 100 more ask for the status over and over, and meanwhile requests are
// relayed to Tally and answered, and a new status request is answered at
// once.
TEST_F(RelayE2E, TheConsoleUnderAThousandIdleAndAHundredBusyConnectionsStarvesNeitherTheRelayNorANewcomer) {
  StartTally({"--encoding", "utf8"});
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 2300) GTEST_SKIP() << "the hard limit on descriptors is below what the test holds";
  rlimit systemdDefault = mine;
  systemdDefault.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &systemdDefault), 0);
  StartAgent(tally->Port());
  rlimit room = mine;
  room.rlim_cur = mine.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &room), 0);
  const int uiPort = Json::parse(base::ReadFile(dir / "config.json").value())["ui"]["port"];

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = dialConsole(uiPort);
    if (fd >= 0) idle.push_back(fd);
  }
  std::atomic<int> answered{0};
  const std::string request =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(uiPort) + "\r\nConnection: close\r\n\r\n";
  // Declared after what they use, so that a failed assertion stops and
  // joins them before it goes.
  std::vector<std::jthread> busy;
  for (int i = 0; i < 100; ++i) {
    busy.emplace_back([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        int fd = dialConsole(uiPort);
        if (fd < 0) continue;
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string answer;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
          char buf[4096];
          for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        if (answer.starts_with("HTTP/1.1 200 ")) ++answered;
      }
    });
  }

  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(Enqueue({{"body", "<ENVELOPE>" + std::to_string(i) + "</ENVELOPE>"}}));
  for (const std::string& id : ids) EXPECT_EQ(Result(id)["outcome"], "answered") << id;

  const auto start = std::chrono::steady_clock::now();
  httplib::Client newcomer("127.0.0.1", uiPort);
  newcomer.set_connection_timeout(3s);
  newcomer.set_read_timeout(3s);
  httplib::Result status = newcomer.Get("/api/status");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status) << httplib::to_string(status.error());
  EXPECT_EQ(status->status, 200);
  EXPECT_LT(took, 3s) << "a newcomer waits its turn, not behind every busy client";

  busy.clear();
  EXPECT_GT(answered.load(), 100) << "the busy connections were served";
  std::string limits = base::ReadFile("/proc/" + std::to_string(agent->Pid()) + "/limits").value_or("");
  EXPECT_THAT(limits, testing::ContainsRegex("Max open files +" + std::to_string(mine.rlim_max) + " "))
      << "the agent raised its soft limit to the hard one";
  for (int fd : idle) close(fd);
  EXPECT_THAT(Log(), Not(HasSubstr("not_sent")));
}

// A sign-in answer that quotes the request (the secret as sent, in the
// basic credentials) reaches none of the places an error
// text goes: the status, the server test, the log file and standard error,
// the console's log route and the log batches shipped once sign-in works.
TEST_F(RelayE2E, TheSecretQuotedByTheServerReachesNoStatusLogOrBatch) {
  StartTally({"--encoding", "utf8"});
  const std::string quoted = "bad request: client_id=agent-1&client_secret=secret-1; raw=secret-1; basic=" +
                             base::Base64Encode("agent-1:secret-1");
  sim->Post("/sim/fail", {{"endpoint", "token"}, {"status", 500}, {"body", {{"error", quoted}}}});
  StartAgent(tally->Port(), {.waitForPoll = false});
  ASSERT_TRUE(WaitForLog("[redacted]")) << Log();
  const int uiPort = Json::parse(base::ReadFile(dir / "config.json").value())["ui"]["port"];
  httplib::Client console("127.0.0.1", uiPort);
  console.set_read_timeout(30s);
  httplib::Result status = console.Get("/api/status");
  httplib::Result test = console.Post("/api/test-server", "{}", "application/json");
  httplib::Result logs = console.Get("/api/logs");
  ASSERT_TRUE(status && test && logs);
  EXPECT_THAT(test->body, HasSubstr("[redacted]"));

  sim->Post("/sim/fail", {{"clear", true}});
  Json batches = sim->Get("/sim/logs?wait_ms=30000&min=1")["batches"];
  ASSERT_FALSE(batches.empty()) << Log();
  EXPECT_THAT(batches.dump(), HasSubstr("[redacted]"));
  const std::string file = base::ReadFile(dir / "logs/agent.log").value_or("");
  EXPECT_THAT(file, HasSubstr("[redacted]"));
  for (const std::string& text : {status->body, test->body, logs->body, Log(), file, batches.dump()}) {
    EXPECT_THAT(text, Not(HasSubstr("secret-1")));
    EXPECT_THAT(text, Not(HasSubstr(base::Base64Encode("agent-1:secret-1"))));
  }
}

// Any program on this computer can reach the settings console; whatever
// combination of settings it saves, the stored secret never goes to an
// address of its choosing: not as a new server, not through a new proxy in
// front of the plain http server. The relay carries on with its server, and
// the log says what was tried.
TEST_F(RelayE2E, ALocalProgramNeverGetsTheSecretSentWhereItChooses) {
  StartTally({"--encoding", "utf8"});
  StartAgent(tally->Port());
  testsupport::RawServer elsewhere(testsupport::Answer(testsupport::HTTPAnswer(200, "{}")));
  const std::string there = "http://127.0.0.1:" + std::to_string(elsewhere.Port());
  const int uiPort = Json::parse(base::ReadFile(dir / "config.json").value())["ui"]["port"];
  httplib::Client console("127.0.0.1", uiPort);
  console.set_read_timeout(30s);
  const Json saves[] = {
      {{"server_url", there}},
      {{"server_url", there + "/backend"}, {"client_id", "agent-1"}},
      {{"server_url", there}, {"proxy", "none"}, {"tally_port", tally->Port()}},
      {{"proxy", there}},
      {{"proxy", there}, {"server_url", "http://127.0.0.1:" + std::to_string(sim->Port()) + "/other"}},
  };
  for (const Json& save : saves) {
    SCOPED_TRACE(save.dump());
    httplib::Result r = console.Post("/api/config", save.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(Json::parse(r->body).value("field", ""), "client_secret") << r->body;
  }
  // A save that changes nothing wakes the relay: its next polls still go to
  // its own server, and nothing ever reached the other address.
  const size_t polled = Polls(1).size();
  ASSERT_TRUE(console.Post("/api/config", "{}", "application/json"));
  EXPECT_GE(Polls(static_cast<int>(polled) + 2).size(), polled + 2) << Log();
  EXPECT_EQ(elsewhere.Connections(), 0);
  EXPECT_EQ(sim->Count("token_requests"), 1);
  EXPECT_THAT(Log(), HasSubstr("settings not saved from the config UI"));
  EXPECT_THAT(Log(), Not(HasSubstr("secret-1")));
}

}  // namespace
