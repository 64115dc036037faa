// The fault matrix: the real agent between quillmere-sim and tally-sim, one
// fault per row, each row saying what the agent must do. Every row ends with
// the same checks on the simulators' records: no request reached Tally more
// often than the server handed it out, no request has more than one result
// the server took as new, and the agent still runs (or exited as told).
//
// Each row is a test case of its own, so CTest runs rows side by side.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "support/agent.h"
#include "support/fixtures.h"
#include "support/quillmere_sim.h"
#include "support/tally_sim.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kFakeTimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The simulators and the agent of one row, and what the row handed out.
struct Rig {
  std::unique_ptr<testsupport::QuillmereSim> sim;
  std::unique_ptr<testsupport::TallySim> tally;
  testsupport::Agent agent;
  std::map<std::string, int> handedOut;  // request id -> times queued for the agent
  bool expectRunning = true;             // the row leaves the agent running

  void StartAgent(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    agent.WriteSettings({.serverURL = sim->URL(), .tallyPort = tally->Port()});
    agent.Start(env);
  }

  // Queues a request whose body names id, for Tally to echo.
  void Enqueue(const std::string& id, int64_t deadlineMS = 5000) {
    Json rpc = {{"rpc_id", id}, {"body", Body(id)}, {"deadline_ms", deadlineMS}};
    ASSERT_TRUE(sim->Post("/sim/rpc", rpc).is_object());
    handedOut[id]++;
  }
  static std::string Body(const std::string& id) { return "<ENVELOPE><ID>" + id + "</ID></ENVELOPE>"; }

  void Fail(const Json& rule) { ASSERT_TRUE(sim->Post("/sim/fail", rule).is_object()); }

  // Every result the server took for id, waiting up to wait for min of them.
  Json Results(const std::string& id, int min = 1, std::chrono::milliseconds wait = 20s) {
    return sim->Get("/sim/results?rpc_id=" + id + "&min=" + std::to_string(min) +
                    "&wait_ms=" + std::to_string(wait.count()))["results"];
  }
  // The one result for id.
  Json Result(const std::string& id) {
    Json all = Results(id);
    EXPECT_EQ(all.size(), 1u) << all.dump();
    return all.empty() ? Json::object() : all[0]["result"];
  }
  // How many times Tally was sent the request id.
  int TallySaw(const std::string& id) const {
    int n = 0;
    for (const auto& r : tally->Requests()) n += r.body == Body(id);
    return n;
  }
  // Polls recorded so far (each with the relay's state as the agent sent it).
  Json Polls(size_t min = 0, std::chrono::milliseconds wait = 0ms) {
    return sim->Get("/sim/polls?min=" + std::to_string(min) + "&wait_ms=" + std::to_string(wait.count()))["polls"];
  }
  // Waits for the console to show the relay in state with this last error (any when empty).
  bool WaitForState(const std::string& state, const std::string& lastError = "",
                    std::chrono::milliseconds limit = 20s) {
    return testsupport::WaitUntil(
        [&] {
          Json s = agent.Status();
          return s.is_object() && s["state"] == state && (lastError.empty() || s.value("last_error", "") == lastError);
        },
        limit);
  }
  size_t Count(const std::string& text) const {
    std::string log = agent.Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  }

  // What holds after every row.
  void CheckInvariants() {
    for (const auto& [id, times] : handedOut) {
      SCOPED_TRACE(id);
      EXPECT_LE(TallySaw(id), times) << "a request reached Tally more often than it was handed out";
      int fresh = 0;
      for (const Json& r : sim->Get("/sim/results?rpc_id=" + id)["results"]) fresh += !r.value("duplicate", false);
      EXPECT_LE(fresh, 1) << "the server took more than one first result";
    }
    if (expectRunning) {
      EXPECT_TRUE(agent.Running()) << agent.Log();
      EXPECT_EQ(agent.Stop(), 0) << agent.Log();
      EXPECT_THAT(agent.Log(), HasSubstr("msg=\"relay stopped\""));
    }
    EXPECT_THAT(agent.Streams(), testing::Not(HasSubstr("terminate called")));
  }
};

// Expects the request's one result to carry outcome, and the console's
// status to show it as the last request.
void expectOutcome(Rig& rig, const std::string& id, const std::string& outcome) {
  Json r = rig.Result(id);
  EXPECT_EQ(r["outcome"], outcome) << r.dump();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        Json s = rig.agent.Status();
        return s.is_object() && s["last_rpc"].is_object() && s["last_rpc"]["id"] == id && s["state"] == "idle";
      },
      10s))
      << rig.agent.Status().dump();
  Json s = rig.agent.Status();
  EXPECT_EQ(s["last_rpc"]["outcome"], outcome);
}

// Starts the rig and relays one request that Tally answers.
void relayOne(Rig& rig, const std::string& id) {
  rig.Enqueue(id);
  expectOutcome(rig, id, "answered");
  EXPECT_EQ(rig.TallySaw(id), 1);
}

// ---- Tally misbehaving -------------------------------------------------

// Tally's process dies while it works on the answer: the request may have
// been carried out, so the outcome is "unknown", and it is not sent again.
void tallyKilledMidAnswer(Rig& rig) {
  rig.StartAgent();
  rig.Enqueue("k1", 20000);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.TallySaw("k1") == 1; }, 20s));
  rig.tally->Kill();
  expectOutcome(rig, "k1", "unknown");
  Json s = rig.agent.Status();
  EXPECT_EQ(s["counts"]["unknown"], 1);
  EXPECT_EQ(s["tally"]["ok"], false);
  EXPECT_THAT(s["tally"].value("message", ""), StartsWith("Tally did not finish answering: "));
}

// Tally takes the request and says nothing, or answers too late: the
// request's own deadline ends the exchange with "unknown".
void tallyLate(Rig& rig, int64_t deadlineMS) {
  rig.StartAgent();
  rig.Enqueue("late", deadlineMS);
  Json r = rig.Result("late");
  EXPECT_EQ(r["outcome"], "unknown") << r.dump();
  EXPECT_GE(r.value("elapsed_ms", int64_t{0}), deadlineMS - 50);
  EXPECT_LT(r.value("elapsed_ms", int64_t{0}), deadlineMS + 3000);
  EXPECT_EQ(rig.TallySaw("late"), 1);
  EXPECT_TRUE(rig.WaitForState("idle"));
  Json s = rig.agent.Status();
  EXPECT_EQ(s["last_rpc"]["outcome"], "unknown");
  EXPECT_EQ(s["counts"]["unknown"], 1);
}

// ---- The server misbehaving ----------------------------------------------

// A run of failed polls: the relay retries after the wait its kind calls
// for (waking it from long waits through the console), shows the failure
// in its status meanwhile, and relays the next request once.
void pollRun(Rig& rig, Json rule, int times, const std::string& message, bool longWait) {
  rule["endpoint"] = "poll";
  rule["times"] = times;
  rig.Fail(rule);
  rig.StartAgent();
  if (longWait) {
    for (int i = 1; i <= times; ++i) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.sim->Count("faults") >= i; }, 20s));
      ASSERT_TRUE(rig.WaitForState("degraded", message)) << rig.agent.Status().dump();
      EXPECT_TRUE(rig.agent.Status().contains("backoff_until"));
      EXPECT_TRUE(rig.agent.Nudge());
    }
  }
  // The first poll that got through carries the state and error the
  // failures left.
  Json polls = rig.Polls(1, 30s);
  ASSERT_FALSE(polls.empty()) << rig.agent.Log();
  EXPECT_EQ(polls[0]["request"]["state"], "degraded");
  EXPECT_THAT(polls[0]["request"].value("last_error", ""), StartsWith(message));
  EXPECT_EQ(rig.sim->Count("faults"), times);
  EXPECT_EQ(rig.Count("msg=\"poll failed\""), static_cast<size_t>(times));
  relayOne(rig, "r1");
  EXPECT_TRUE(rig.WaitForState("idle"));
  EXPECT_FALSE(rig.agent.Status().contains("last_error"));
}

// A run of failed result posts. Passing failures are retried until one is
// taken; a refusal ends delivery at once, with a warning, and the status
// still shows the request's outcome.
void resultRun(Rig& rig, Json rule, int times, size_t records, const std::string& logLine) {
  rule["endpoint"] = "result";
  rule["times"] = times;
  rig.Fail(rule);
  rig.StartAgent();
  rig.Enqueue("d1");
  if (records > 0) {
    Json all = rig.Results("d1", static_cast<int>(records));
    ASSERT_EQ(all.size(), records);
    EXPECT_EQ(all[0]["result"]["outcome"], "answered");
  }
  ASSERT_TRUE(rig.agent.WaitForLog(logLine)) << rig.agent.Log();
  EXPECT_TRUE(rig.WaitForState("idle"));
  Json s = rig.agent.Status();
  EXPECT_EQ(s["last_rpc"]["id"], "d1");
  EXPECT_EQ(s["last_rpc"]["outcome"], "answered");
  EXPECT_EQ(s["counts"]["answered"], 1);
  // Nothing more comes for it, and the relay goes on.
  relayOne(rig, "d2");
  EXPECT_EQ(rig.sim->Get("/sim/results?rpc_id=d1")["results"].size(), records);
  EXPECT_EQ(rig.TallySaw("d1"), 1);
}

void resetDuringLongPoll(Rig& rig) {
  rig.Fail({{"endpoint", "poll"}, {"delay_ms", 300}, {"reset", true}, {"times", 2}});
  rig.StartAgent();
  Json polls = rig.Polls(1, 20s);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0]["request"]["state"], "degraded");
  EXPECT_THAT(polls[0]["request"].value("last_error", ""), StartsWith("Cannot reach Quillmere: "));
  EXPECT_EQ(rig.Count("msg=\"poll failed\""), 2u);
  relayOne(rig, "p1");
}

// The server drops the connection before it took the result: the result
// is posted again and taken once.
void resetBeforeResultTaken(Rig& rig) {
  rig.Fail({{"endpoint", "result"}, {"reset", true}, {"times", 2}});
  rig.StartAgent();
  relayOne(rig, "d1");
  EXPECT_EQ(rig.Count("msg=\"could not deliver a result; retrying\" rpc=d1"), 2u);
}

// The server took the result and then dropped the connection: the agent
// cannot know, posts again, and the server sees the second post as a
// duplicate of the first (the id makes delivery idempotent).
void resetAfterResultTaken(Rig& rig) {
  rig.Fail({{"endpoint", "result"}, {"reset", true}, {"record", true}, {"times", 1}});
  rig.StartAgent();
  rig.Enqueue("d1");
  Json all = rig.Results("d1", 2);
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_FALSE(all[0]["duplicate"]);
  EXPECT_TRUE(all[1]["duplicate"]);
  EXPECT_EQ(all[0]["result"], all[1]["result"]);
  EXPECT_EQ(rig.TallySaw("d1"), 1);
}

// A log shipment cut off is offered again, with the same lines, at the
// next due time (30 s later).
void resetDuringLogShipping(Rig& rig) {
  rig.Fail({{"endpoint", "logs"}, {"reset", true}, {"times", 1}});
  rig.StartAgent();
  ASSERT_TRUE(rig.agent.WaitForLog("msg=\"could not ship agent logs\"")) << rig.agent.Log();
  Json batches = rig.sim->Get("/sim/logs?wait_ms=45000")["batches"];
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> messages;
  for (const Json& e : batches[0]["entries"]) messages.push_back(e["message"]);
  EXPECT_THAT(messages, testing::IsSupersetOf({"agent initialised", "relay started", "could not ship agent logs"}));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "agent initialised"), 1);
}

// The token endpoint fails while a result waits to be posted: delivery
// retries through the failed sign-ins and the result is taken once.
void tokenFailsWhileResultWaits(Rig& rig) {
  rig.tally = testsupport::TallySim::Start({"--echo", "--delay", "1000"});
  ASSERT_TRUE(rig.tally);
  rig.StartAgent();
  rig.Enqueue("t1");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.TallySaw("t1") == 1; }, 20s));
  // The failures first: a sign-in between the revoke and them would get a
  // good token and leave them unused.
  rig.Fail({{"endpoint", "token"}, {"status", 503}, {"times", 3}});
  ASSERT_TRUE(rig.sim->Post("/sim/revoke").is_object());
  Json all = rig.Results("t1");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["result"]["outcome"], "answered");
  EXPECT_EQ(rig.sim->Count("faults"), 3);
  EXPECT_GE(rig.Count("msg=\"could not deliver a result; retrying\" rpc=t1"), 3u);
  EXPECT_TRUE(rig.WaitForState("idle"));
}

// ---- The settings file changing under the running agent -------------------

std::string settingsPath(const Rig& rig) { return rig.agent.Dir() / "config.json"; }

// Checks that the file holds the agent's settings again, with the secret
// still sealed.
void expectSettingsFile(Rig& rig) {
  Json file = Json::parse(base::ReadFile(settingsPath(rig)).value_or(""), nullptr, false);
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["server"]["base_url"], rig.sim->URL());
  EXPECT_THAT(file["server"].value("client_secret_sealed", ""), testing::Not(HasSubstr("secret-1")));
  EXPECT_FALSE(file["server"].value("client_secret_sealed", "").empty());
}

void settingsDeleted(Rig& rig) {
  rig.StartAgent();
  relayOne(rig, "s1");
  ASSERT_TRUE(std::filesystem::remove(settingsPath(rig)));
  relayOne(rig, "s2");
  EXPECT_TRUE(rig.agent.Nudge());
  expectSettingsFile(rig);
  relayOne(rig, "s3");
}

// Everything the agent keeps in its data folder deleted while it runs
// (the folder itself holds this test's record of the agent's streams):
// relaying goes on, a save writes the settings and a new sealing key again
// (the secret sealed anew with the key the agent still held), the log
// starts again in its place, and a restart finds all of it and relays.
void dataDirDeleted(Rig& rig) {
  rig.StartAgent();
  relayOne(rig, "d1");
  for (const char* name : {"config.json", "sealing.key", "logs"}) {
    ASSERT_TRUE(std::filesystem::remove_all(rig.agent.Dir() / name)) << name;
  }
  relayOne(rig, "d2");
  EXPECT_TRUE(rig.agent.Nudge());
  expectSettingsFile(rig);
  EXPECT_TRUE(std::filesystem::exists(rig.agent.Dir() / "sealing.key"));
  relayOne(rig, "d3");
  EXPECT_THAT(base::ReadFile(rig.agent.Dir() / "logs/agent.log").value_or(""), HasSubstr("rpc=d3"));
  ASSERT_EQ(rig.agent.Stop(), 0);
  // The stopped agent's last poll is still held open at the server, where
  // it would take the next request: a reset lets it go.
  ASSERT_TRUE(rig.sim->Post("/sim/reset").is_object());
  rig.agent.Start();
  relayOne(rig, "d4");
  EXPECT_GT(rig.sim->Count("tokens_issued"), 0) << "signed in with the secret read back";
}

void settingsGarbage(Rig& rig) {
  rig.StartAgent();
  relayOne(rig, "s1");
  ASSERT_FALSE(base::WriteFile(settingsPath(rig), "{\"server\": garbage \x01\xff", 0600));
  relayOne(rig, "s2");
  EXPECT_TRUE(rig.agent.Nudge());
  expectSettingsFile(rig);

  // Started again on garbage, the agent says so, runs on defaults (not
  // configured) and carries nothing.
  ASSERT_EQ(rig.agent.Stop(), 0);
  ASSERT_FALSE(base::WriteFile(settingsPath(rig), "[1, 2", 0600));
  const int64_t polls = rig.sim->Count("polls");
  rig.agent.Start();
  ASSERT_TRUE(rig.agent.WaitForLog("msg=\"could not read settings; starting with defaults\"")) << rig.agent.Log();
  rig.Enqueue("s4");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.sim->Count("polls"), polls);
  EXPECT_EQ(rig.TallySaw("s4"), 0);
  EXPECT_TRUE(rig.agent.Running());
  EXPECT_EQ(base::ReadFile(settingsPath(rig)).value_or(""), "[1, 2");
  EXPECT_EQ(rig.agent.Stop(), 0);
  rig.expectRunning = false;
}

// The settings file turned into something that cannot be read or replaced
// (a directory: permission bits do not stop root): saving fails with a
// clear answer, and the relay goes on with the settings it holds.
void settingsUnreadable(Rig& rig) {
  rig.StartAgent();
  relayOne(rig, "s1");
  ASSERT_TRUE(std::filesystem::remove(settingsPath(rig)));
  std::filesystem::create_directory(settingsPath(rig));
  auto saved = rig.agent.Console("POST", "/api/config", "{\"tally_timeout_ms\": 7000}");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first, 500);
  EXPECT_THAT(saved->second, HasSubstr("could not save settings: "));
  auto cfg = rig.agent.Console("GET", "/api/config");
  ASSERT_TRUE(cfg);
  EXPECT_THAT(cfg->second, HasSubstr("\"tally_timeout_ms\":5000"));
  relayOne(rig, "s2");
}

// ---- The data and log directories failing --------------------------------

// Puts an agent.log just short of its 5 MiB limit into the data directory,
// so that the next few requests rotate it.
void prefillLog(Rig& rig) {
  std::filesystem::create_directories(rig.agent.Dir() / "logs");
  ASSERT_FALSE(
      base::WriteFile(rig.agent.Dir() / "logs/agent.log", std::string(5 * 1024 * 1024 - 3000, '#') + "\n", 0600));
}

// Runs a system command to its end, its output discarded; its status.
int run(const std::vector<std::string>& argv) {
  auto p = base::Process::Start({.argv = argv, .out = base::Stream::Null, .err = base::Stream::Null});
  return p ? p->Wait() : -1;
}

// Whether the agent's log file (not its standard error) holds text.
bool logFileHas(Rig& rig, const std::string& text) {
  return testsupport::WaitUntil(
      [&] { return base::ReadFile(rig.agent.Dir() / "logs/agent.log").value_or("").find(text) != std::string::npos; },
      10s);
}

// The data directory's disk fills up: a save fails with a clear answer and
// changes nothing, the log rotates (or tries to) on a full disk, and the
// relay goes on; once there is room, the log file takes lines again.
void diskFull(Rig& rig) {
  const std::string data = rig.agent.DataDir();
  if (run({"mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", data}) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root with CAP_SYS_ADMIN)";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { run({"umount", "-l", dir}); }
  } unmount{data};
  prefillLog(rig);
  rig.StartAgent();
  relayOne(rig, "f1");
  const std::string before = base::ReadFile(settingsPath(rig)).value_or("");
  {
    // Fill what is left.
    FILE* f = std::fopen((data + "/filler").c_str(), "wb");
    ASSERT_TRUE(f);
    const std::string chunk(64 << 10, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  for (const char* id : {"f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}) relayOne(rig, id);
  auto saved = rig.agent.Console("POST", "/api/config", "{\"tally_timeout_ms\": 7000}");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first, 500);
  EXPECT_THAT(saved->second, HasSubstr("could not save settings: "));
  EXPECT_EQ(base::ReadFile(settingsPath(rig)).value_or(""), before);
  EXPECT_THAT(rig.agent.Console("GET", "/api/config")->second, HasSubstr("\"tally_timeout_ms\":5000"));

  ASSERT_TRUE(std::filesystem::remove(data + "/filler"));
  relayOne(rig, "f10");
  EXPECT_TRUE(logFileHas(rig, "rpc=f10")) << rig.agent.Log();
  EXPECT_TRUE(rig.agent.Nudge());
  EXPECT_EQ(rig.agent.Stop(), 0) << rig.agent.Log();
  rig.expectRunning = false;
}

// The log directory turns into a file after start (permission bits do not
// stop root): rotation cannot happen, the relay goes on, and once the
// directory is back the log file takes lines again.
void logDirUnwritable(Rig& rig) {
  prefillLog(rig);
  rig.StartAgent();
  relayOne(rig, "l1");
  const std::string logs = rig.agent.Dir() / "logs";
  std::filesystem::rename(logs, logs + ".away");
  ASSERT_FALSE(base::WriteFile(logs, "not a directory", 0600));
  for (const char* id : {"l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"}) relayOne(rig, id);
  EXPECT_THAT(rig.agent.Log(), HasSubstr("rpc=l9"));  // standard error still has every line
  ASSERT_TRUE(std::filesystem::remove(logs));
  std::filesystem::rename(logs + ".away", logs);
  relayOne(rig, "l10");
  EXPECT_TRUE(logFileHas(rig, "rpc=l10")) << rig.agent.Log();
}

// ---- Stopping and killing the agent in each phase ----------------------

enum class Phase { Poll, Tally, Compression, Delivery, Shipping };

// Sets the row up so that the agent is in phase; returns the request in
// flight ("" for none).
std::string enterPhase(Rig& rig, Phase phase) {
  switch (phase) {
    case Phase::Poll:
      rig.StartAgent();
      rig.Polls(1, 20s);
      return "";
    case Phase::Tally:
      rig.tally = testsupport::TallySim::Start({"--echo", "--delay", "60000"});
      break;
    case Phase::Compression: {
      // 24 MiB that do not compress: the agent packs it as it arrives.
      std::string bytes(24 << 20, '\0');
      std::mt19937_64 random(7);
      for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(&bytes[i], &v, 8);
      }
      EXPECT_FALSE(base::WriteFile(rig.agent.Dir() / "answer.bin", bytes, 0600));
      rig.tally = testsupport::TallySim::Start({"--answer-file", rig.agent.Dir() / "answer.bin"});
      break;
    }
    case Phase::Delivery:
      rig.Fail({{"endpoint", "result"}, {"delay_ms", 20000}, {"status", 503}, {"times", 1}});
      break;
    case Phase::Shipping:
      rig.Fail({{"endpoint", "logs"}, {"delay_ms", 20000}, {"status", 503}, {"times", 1}});
      rig.StartAgent();
      EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.sim->Count("faults") == 1; }, 20s));
      return "";
  }
  EXPECT_TRUE(rig.tally);
  rig.StartAgent();
  rig.Enqueue("x1", 30000);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.TallySaw("x1") == 1; }, 20s));
  if (phase == Phase::Compression) std::this_thread::sleep_for(50ms);
  if (phase == Phase::Delivery) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.sim->Count("faults") == 1; }, 20s));
  }
  return "x1";
}

// SIGTERM: the agent stops within moments with status 0; a request in
// flight has its result posted once within the stop budget, or the log
// says it gave up.
void termIn(Rig& rig, Phase phase) {
  const std::string id = enterPhase(rig, phase);
  const auto start = std::chrono::steady_clock::now();
  rig.agent.Signal(SIGTERM);
  ASSERT_TRUE(rig.agent.WaitExit(10s)) << rig.agent.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(rig.agent.Stop(), 0);
  std::string log = rig.agent.Log();
  EXPECT_THAT(log, HasSubstr("msg=\"relay stopped\""));
  rig.expectRunning = false;
  if (id.empty()) return;
  Json all = rig.Results(id, 1, 3s);
  if (all.empty()) {
    EXPECT_THAT(log, HasSubstr("msg=\"giving up delivering a result\" rpc=" + id));
  } else {
    EXPECT_EQ(all.size(), 1u);
  }
  EXPECT_EQ(rig.TallySaw(id), 1);
}

// SIGKILL, then a new start: the new agent sends Tally nothing on its own;
// only what the server hands out again reaches Tally, as a new exchange
// whose result is posted once.
void killIn(Rig& rig, Phase phase) {
  const std::string id = enterPhase(rig, phase);
  rig.agent.Kill();
  const int64_t pollsBefore = rig.sim->Count("polls");
  ASSERT_TRUE(rig.sim->Post("/sim/fail", {{"clear", true}}).is_object());
  rig.agent.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.sim->Count("polls") > pollsBefore; }, 20s)) << rig.agent.Log();
  std::this_thread::sleep_for(1s);
  if (!id.empty()) {
    EXPECT_EQ(rig.TallySaw(id), 1);
    EXPECT_TRUE(rig.sim->Get("/sim/results?rpc_id=" + id)["results"].empty());
    // Handed out again: a new exchange, whatever Tally makes of it.
    rig.Enqueue(id, 1000);
    Json all = rig.Results(id);
    ASSERT_EQ(all.size(), 1u) << rig.agent.Log();
    EXPECT_EQ(rig.TallySaw(id), 2);
  }
  if (phase == Phase::Poll || phase == Phase::Shipping) relayOne(rig, "after");
}

// ---- The wall clock jumping ---------------------------------------------

// The wall clock jumps two hours ahead during a five-minute wait: the wait
// ends at the next slice (at most 15 s) and says the computer slept. Then it
// jumps back an hour during a 15 s wait: the wait still ends after its
// planned time instead of an hour later.
void clockJumps(Rig& rig) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfaketime has not been tried ahead of the thread sanitizer's runtime";
#endif
  if (!std::filesystem::exists(kFakeTimeLib)) GTEST_SKIP() << "libfaketime is not installed";
  const std::string offset = rig.agent.Dir() / "faketime";
  ASSERT_FALSE(base::WriteFile(offset, "+0\n", 0600));
  const char* asan = std::getenv("ASAN_OPTIONS");
  rig.Fail({{"endpoint", "poll"}, {"status", 429}, {"times", 1}});
  rig.StartAgent({{"LD_PRELOAD", kFakeTimeLib},
                  {"FAKETIME_TIMESTAMP_FILE", offset},
                  {"FAKETIME_NO_CACHE", "1"},
                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  ASSERT_TRUE(rig.agent.WaitForLog("retry_in=5m0s")) << rig.agent.Log();
  const auto forward = std::chrono::steady_clock::now();
  ASSERT_FALSE(base::WriteFile(offset, "+2h\n", 0600));
  Json polls = rig.Polls(1, 25s);
  ASSERT_EQ(polls.size(), 1u) << rig.agent.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - forward, 17s);
  EXPECT_THAT(rig.agent.Log(), HasSubstr("msg=\"the computer was asleep during a wait\" for=retry planned=5m0s"));
  EXPECT_THAT(rig.agent.Log(), HasSubstr("asleep=2h0m"));

  rig.Fail({{"endpoint", "poll"}, {"status", 409}, {"times", 1}});
  ASSERT_TRUE(rig.agent.WaitForLog("retry_in=15s")) << rig.agent.Log();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_FALSE(base::WriteFile(offset, "+1h\n", 0600));
  polls = rig.Polls(2, 30s);
  ASSERT_EQ(polls.size(), 2u) << rig.agent.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 20s);
  relayOne(rig, "c1");
}

// ---- The table -----------------------------------------------------------

struct Row {
  const char* name;
  std::vector<std::string> tallyArgs;
  std::function<void(Rig&)> run;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"TallyKilledMidAnswer", {"--echo", "--delay", "60000"}, tallyKilledMidAnswer},
      {"TallyNeverAnswers", {"--hang"}, [](Rig& r) { tallyLate(r, 1000); }},
      {"TallyLateBy1ms", {"--echo", "--delay", "1001"}, [](Rig& r) { tallyLate(r, 1000); }},
      {"TallyLateByMinutes", {"--echo", "--delay", "180000"}, [](Rig& r) { tallyLate(r, 1500); }},

      {"ResetDuringLongPoll", {"--echo"}, resetDuringLongPoll},
      {"ResetBeforeResultTaken", {"--echo"}, resetBeforeResultTaken},
      {"ResetAfterResultTaken", {"--echo"}, resetAfterResultTaken},
      {"ResetDuringLogShipping", {"--echo"}, resetDuringLogShipping},

      {"PollGarbageRun",
       {"--echo"},
       [](Rig& r) {
         pollRun(r, {{"status", 200}, {"body", "<html>gateway</html>"}}, 3, "Cannot reach Quillmere: ", false);
       }},
      {"Poll500Run",
       {"--echo"},
       [](Rig& r) {
         pollRun(r, {{"status", 500}}, 3, "Cannot reach Quillmere: ", false);
       }},
      {"Poll503Run",
       {"--echo"},
       [](Rig& r) {
         pollRun(r, {{"status", 503}}, 3, "Cannot reach Quillmere: ", false);
       }},
      {"Poll410Run",
       {"--echo"},
       [](Rig& r) {
         pollRun(r, {{"status", 410}}, 2, "Cannot reach Quillmere: ", false);
       }},
      {"Poll429Run",
       {"--echo"},
       [](Rig& r) {
         pollRun(r, {{"status", 429}}, 2, "Quillmere is refusing sign-ins for a while (too many failed attempts)",
                 true);
       }},
      {"Poll409Run",
       {"--echo"},
       [](Rig& r) {
         pollRun(r, {{"status", 409}}, 2,
                 "Another agent is already connected with these credentials (on this computer or another)", true);
       }},

      {"Result503Run",
       {"--echo"},
       [](Rig& r) {
         resultRun(r, {{"status", 503}}, 3, 1, "msg=\"could not deliver a result; retrying\" rpc=d1");
       }},
      {"Result500Run",
       {"--echo"},
       [](Rig& r) {
         resultRun(r, {{"status", 500}}, 3, 1, "msg=\"could not deliver a result; retrying\" rpc=d1");
       }},
      {"ResultGarbage",
       {"--echo"},
       [](Rig& r) {
         resultRun(r, {{"status", 200}, {"body", "<html>ok</html>"}, {"record", true}}, 1, 1, "relayed a request");
       }},
      {"Result429",
       {"--echo"},
       [](Rig& r) {
         resultRun(r, {{"status", 429}}, 1, 0, "msg=\"the server refused the result\" rpc=d1");
       }},
      {"Result409",
       {"--echo"},
       [](Rig& r) {
         resultRun(r, {{"status", 409}}, 1, 0, "msg=\"the server refused the result\" rpc=d1");
       }},
      {"Result410",
       {"--echo"},
       [](Rig& r) {
         resultRun(r, {{"status", 410}}, 1, 0, "msg=\"the server had already settled this request\" rpc=d1");
       }},
      {"TokenFailsWhileResultWaits", {}, tokenFailsWhileResultWaits},

      {"SettingsDeleted", {"--echo"}, settingsDeleted},
      {"SettingsGarbage", {"--echo"}, settingsGarbage},
      {"DataDirDeleted", {"--echo"}, dataDirDeleted},
      {"SettingsUnreadable", {"--echo"}, settingsUnreadable},

      {"DiskFull", {"--echo"}, diskFull},
      {"LogDirUnwritable", {"--echo"}, logDirUnwritable},

      {"TermDuringPoll", {"--echo"}, [](Rig& r) { termIn(r, Phase::Poll); }},
      {"TermDuringTally", {}, [](Rig& r) { termIn(r, Phase::Tally); }},
      {"TermDuringCompression", {}, [](Rig& r) { termIn(r, Phase::Compression); }},
      {"TermDuringDelivery", {"--echo"}, [](Rig& r) { termIn(r, Phase::Delivery); }},
      {"TermDuringShipping", {"--echo"}, [](Rig& r) { termIn(r, Phase::Shipping); }},
      {"KillDuringPoll", {"--echo"}, [](Rig& r) { killIn(r, Phase::Poll); }},
      {"KillDuringTally", {}, [](Rig& r) { killIn(r, Phase::Tally); }},
      {"KillDuringCompression", {}, [](Rig& r) { killIn(r, Phase::Compression); }},
      {"KillDuringDelivery", {"--echo"}, [](Rig& r) { killIn(r, Phase::Delivery); }},
      {"KillDuringShipping", {"--echo"}, [](Rig& r) { killIn(r, Phase::Shipping); }},

      {"WallClockJumps", {"--echo"}, clockJumps},
  };
  return table;
}

class FaultMatrix : public testing::TestWithParam<size_t> {};

TEST_P(FaultMatrix, Row) {
  const Row& row = rows()[GetParam()];
  Rig rig;
  rig.sim = testsupport::QuillmereSim::Start({"--poll-hold", "1s"});
  ASSERT_TRUE(rig.sim);
  if (!row.tallyArgs.empty()) {
    rig.tally = testsupport::TallySim::Start(row.tallyArgs);
    ASSERT_TRUE(rig.tally);
  }
  row.run(rig);
  if (HasFatalFailure() || IsSkipped()) return;
  rig.CheckInvariants();
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t>& row) { return rows()[row.param].name; });

}  // namespace
