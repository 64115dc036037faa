// The real agent (build/quillmere-tally-agent console) between quillmere-sim
// and tally-sim: what crosses the wire on each side.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "support/child.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "support/quillmere_sim.h"
#include "support/tally_sim.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Json = nlohmann::ordered_json;

namespace {

class RelayE2E : public testing::Test {
 protected:
  void SetUp() override {
    sim = testsupport::QuillmereSim::Start({"--poll-hold", "5s"});
    ASSERT_TRUE(sim);
  }
  void TearDown() override {
    if (agent) {
      EXPECT_EQ(agent->Stop(), 0) << Log();
    }
  }

  // Tally for this test.
  void StartTally(std::vector<std::string> args) {
    tally = testsupport::TallySim::Start(std::move(args));
    ASSERT_TRUE(tally);
  }

  // Writes config.json (the secret in clear text, which the agent seals in
  // place) and starts the agent in console mode; returns once it polled.
  void StartAgent(int tallyPort) {
    Json cfg = {{"server",
                 {{"base_url", sim->URL()},
                  {"client_id", "agent-1"},
                  {"client_secret_sealed", "plain:secret-1"},
                  {"proxy", "none"}}},
                {"tally", {{"host", "127.0.0.1"}, {"port", tallyPort}, {"encoding", "utf8"}, {"timeout_ms", 5000}}},
                {"ui", {{"port", testsupport::FreePort()}}}};
    ASSERT_FALSE(base::WriteFile(dir / "config.json", cfg.dump(2), 0600));
    testsupport::EnvGuard dataDir("QUILLMERE_TALLY_AGENT_DIR", dir.Path().c_str());
    testsupport::EnvGuard debug("QUILLMERE_TALLY_AGENT_DEBUG", nullptr);
    testsupport::EnvGuard lock(testsupport::kAgentTestLockEnv, testsupport::AgentTestLock("e2e").c_str());
    auto started =
        testsupport::Child::Start({QTA_BUILD_DIR "/quillmere-tally-agent", "console"}, dir / "stdout", dir / "stderr");
    ASSERT_TRUE(started) << started.error().Message();
    agent = std::move(*started);
    ASSERT_EQ(Polls(1).size(), 1u) << Log();
  }

  // The agent's log lines so far.
  std::string Log() const { return base::ReadFile(dir / "stderr").value_or(""); }
  // Waits up to 20 s for at least n polls; all of them.
  Json Polls(int n) { return sim->Get("/sim/polls?wait_ms=20000&min=" + std::to_string(n))["polls"]; }
  // Queues a request; returns its id.
  std::string Enqueue(Json rpc) { return sim->Post("/sim/rpc", rpc)["rpc_id"]; }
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
  std::unique_ptr<testsupport::Child> agent;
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
      EXPECT_EQ(agent->Stop(), 0);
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
  kill(agent->Pid(), SIGINT);
  while (agent->Running() && std::chrono::steady_clock::now() - interrupted < 20s) std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_FALSE(agent->Running());
  EXPECT_EQ(agent->Stop(), 0);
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

}  // namespace
