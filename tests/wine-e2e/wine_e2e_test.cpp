// The real Windows agent (quillmere-tally-agent.exe console, under Wine)
// between quillmere-sim and tally-sim on the Linux side of 127.0.0.1: a
// request relayed and answered, not sent, unknown, a stop mid-request
// (Ctrl-C), the DPAPI sealed secret opened again after a restart, and a
// second copy refused by the named mutex; and console mode and a probe
// started through quillmere-tally-agent.com, as a command prompt starts the
// bare name, each stopped by Ctrl-C.
//
// The agent runs under console-ctrl.exe (tests/windows/console_ctrl.c),
// which gives it a console and turns SIGINT into that console's Ctrl-C
// event: a GUI-subsystem program has no console of its own, and Wine
// delivers SIGINT as Ctrl-C only to a program that has one.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "wine.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Json = nlohmann::ordered_json;

namespace {

using winetest::WindowsPath;

class WineE2E : public testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("QTA_WINE_AGENT");
    if (exe == nullptr || *exe == '\0') GTEST_SKIP() << "QTA_WINE_AGENT names no Windows agent (scripts/test-windows)";
    exe_ = exe;
    ctrl_ = exe_.substr(0, exe_.rfind('/') + 1) + "console-ctrl.exe";
    launcher_ = exe_.substr(0, exe_.rfind('/') + 1) + "quillmere-tally-agent.com";
    sim = testsupport::QuillmereSim::Start({"--poll-hold", "5s"});
    ASSERT_TRUE(sim);
  }
  void TearDown() override {
    if (agent) {
      EXPECT_EQ(Interrupt(*agent), 0) << Log();
    }
  }

  void StartTally(std::vector<std::string> args) {
    tally = testsupport::TallySim::Start(std::move(args));
    ASSERT_TRUE(tally);
  }

  // Writes config.json with the secret in clear text, which the agent seals.
  void WriteSettings(int tallyPort) {
    Json cfg = {{"server",
                 {{"base_url", "http://127.0.0.1:" + std::to_string(sim->Port())},
                  {"client_id", "agent-1"},
                  {"client_secret_sealed", "plain:secret-1"},
                  {"proxy", "none"}}},
                {"tally", {{"host", "127.0.0.1"}, {"port", tallyPort}, {"encoding", "utf8"}, {"timeout_ms", 5000}}},
                {"ui", {{"port", testsupport::FreePort()}}}};
    ASSERT_FALSE(base::WriteFile((data / "config.json").string(), cfg.dump(2), 0600));
  }

  // Starts "quillmere-tally-agent.exe console" under Wine (or program, the
  // launcher, with the same word) with its output in files named after tag.
  std::optional<base::Process> Run(const std::string& tag, std::string program = {}) {
    if (program.empty()) program = exe_;
    testsupport::EnvGuard dataDir("QUILLMERE_TALLY_AGENT_DIR", WindowsPath(data.string()).c_str());
    testsupport::EnvGuard lock(testsupport::kAgentTestLockEnv, testsupport::AgentTestLock("wine").c_str());
    auto started = testsupport::StartChild({"wine", ctrl_, WindowsPath(program), "console"}, dir / (tag + ".out"),
                                           dir / (tag + ".err"));
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return std::nullopt;
    return std::move(*started);
  }

  // Starts the agent and returns once it polled n times in all.
  void StartAgent(int tallyPort, int polls = 1) {
    WriteSettings(tallyPort);
    agent = Run("agent");
    ASSERT_TRUE(agent);
    ASSERT_GE(Polls(polls).size(), static_cast<size_t>(polls)) << Log();
  }

  // Ctrl-C: SIGINT to console-ctrl's Wine process; the agent's exit status
  // once it ended (within 20 s, else it is stopped: 128 + the signal, and
  // the failure shows where its threads were).
  int Interrupt(base::Process& c) {
    c.Signal(SIGINT);
    for (int i = 0; i < 2000 && c.Running(); ++i) std::this_thread::sleep_for(10ms);
    if (c.Running()) ADD_FAILURE() << "still running 20 s after Ctrl-C\n" << winetest::WineStacks(exe_, dir);
    return c.Stop(1s);
  }

  std::string Log(const std::string& tag = "agent") const { return base::ReadFile(dir / (tag + ".err")).value_or(""); }
  Json Polls(int n) { return sim->Get("/sim/polls?wait_ms=60000&min=" + std::to_string(n))["polls"]; }
  std::string Enqueue(const Json& rpc) { return sim->Post("/sim/rpc", rpc)["rpc_id"]; }
  Json Result(const std::string& id) {
    Json all = sim->Get("/sim/results?wait_ms=30000&rpc_id=" + id)["results"];
    EXPECT_EQ(all.size(), 1u) << all.dump() << "\n" << Log();
    return all.empty() ? Json() : all[0]["result"];
  }

  std::string exe_, ctrl_, launcher_;
  testsupport::TempDir dir;
  std::filesystem::path data = dir.Path();  // the agent's data folder
  std::unique_ptr<testsupport::QuillmereSim> sim;
  std::unique_ptr<testsupport::TallySim> tally;
  std::optional<base::Process> agent;
};

TEST_F(WineE2E, RelaysSealsWithDPAPIOpensAfterARestartAndRefusesASecondCopy) {
  StartTally({"--answer-size", "2000", "--encoding", "utf8"});
  StartAgent(tally->Port());

  const std::string body = "<ENVELOPE><HEADER>\xe2\x82\xb9</HEADER></ENVELOPE>";
  Json result = Result(Enqueue({{"rpc_id", "w1"}, {"body_b64", base::Base64Encode(body)}, {"deadline_ms", 10000}}));
  EXPECT_EQ(result["outcome"], "answered");
  EXPECT_EQ(result["status"], 200);
  ASSERT_EQ(tally->Requests().size(), 1u);
  EXPECT_EQ(tally->Requests()[0].body, body);

  // The secret is sealed in place with DPAPI, never left in clear text.
  const Json settings = Json::parse(base::ReadFile(dir / "config.json").value());
  const std::string sealed = settings["server"]["client_secret_sealed"];
  EXPECT_THAT(sealed, StartsWith("dpapi:"));
  EXPECT_THAT(base::ReadFile(dir / "config.json").value(), Not(HasSubstr("secret-1")));

  // A second copy meets the named mutex and says so.
  auto second = Run("second");
  ASSERT_TRUE(second);
  for (int i = 0; i < 3000 && second->Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second->Stop(1s), 1);
  EXPECT_THAT(Log("second"),
              HasSubstr("could not start: another Quillmere Tally Agent is already running on this computer"));

  // Stopped and started again, the agent opens the sealed secret: the
  // server hands it a new token.
  ASSERT_EQ(Interrupt(*agent), 0) << Log();
  EXPECT_THAT(Log(), HasSubstr("msg=\"agent stopping\""));
  const int64_t tokens = sim->Count("tokens_issued");
  agent = Run("restarted");
  ASSERT_TRUE(agent);
  for (int i = 0; i < 6000 && sim->Count("tokens_issued") == tokens; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sim->Count("tokens_issued"), tokens + 1) << Log("restarted");
  EXPECT_EQ(Json::parse(base::ReadFile(dir / "config.json").value())["server"]["client_secret_sealed"], sealed);
  EXPECT_THAT(Log("restarted"), Not(HasSubstr("could not read the stored client secret")));
}

TEST_F(WineE2E, TallyRefusingOrHangingGivesNotSentAndUnknown) {
  struct Case {
    const char* name;
    std::vector<std::string> tallyArgs;  // none: nothing listens
    Json rpc;
    std::string outcome;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      {"refused", {}, {{"body", "<a/>"}}, "not_sent", "Could not connect to Tally at 127.0.0.1:"},
      {"hangs", {"--hang"}, {{"body", "<a/>"}, {"deadline_ms", 1500}}, "unknown", "Tally at 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (agent) {
      EXPECT_EQ(Interrupt(*agent), 0) << Log();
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
    EXPECT_THAT(result.value("error", ""), StartsWith(c.error));
    EXPECT_FALSE(result.contains("status"));
  }
}

// The probe's requests ask Tally for gzip: the exe reads compressed answers
// as the Linux binary does, through the console it was started from.
TEST_F(WineE2E, ProbeReadsATallyThatCompressesItsAnswers) {
  StartTally({"--gzip", "--encoding", "utf8", "--period-from", "1-Apr-2024"});
  testsupport::EnvGuard dataDir("QUILLMERE_TALLY_AGENT_DIR", WindowsPath(dir.Path().string()).c_str());
  winetest::Ran r = winetest::RunWine(
      {ctrl_, WindowsPath(exe_), "probe", "--port", std::to_string(tally->Port()), "--encoding", "utf8"}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("All probes succeeded."));
  EXPECT_THAT(r.out, Not(HasSubstr("FAILED")));
  ASSERT_EQ(tally->Requests().size(), 3u);
  EXPECT_THAT(tally->Requests()[0].Header("Accept-Encoding"), HasSubstr("gzip"));
}

TEST_F(WineE2E, CtrlCWhileTallyWorksPostsTheResultOnceAndExits) {
  StartTally({"--delay", "60000"});
  StartAgent(tally->Port());
  std::string id = Enqueue({{"body", "<slow/>"}, {"deadline_ms", 60000}});
  for (int i = 0; i < 3000 && tally->Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tally->Requests().size(), 1u);

  const auto interrupted = std::chrono::steady_clock::now();
  EXPECT_EQ(Interrupt(*agent), 0) << Log();
  agent.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 15s);

  Json results = sim->Get("/sim/results?rpc_id=" + id)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["outcome"], "unknown");
  EXPECT_THAT(results[0]["result"].value("error", ""), HasSubstr("context canceled"));
  EXPECT_THAT(Log(), HasSubstr("msg=\"relay stopped\""));
  EXPECT_THAT(Log(), Not(HasSubstr("level=ERROR")));
}

// A data folder whose name the ANSI code page cannot hold (an accent, a
// character beyond the Basic Multilingual Plane): the agent reads the
// folder from the environment whole, finds its settings there, seals the
// secret in place and writes its log beside them.
TEST_F(WineE2E, ADataFolderNamedBeyondTheCodePage) {
  data = dir.Path() / base::PathFromUTF8(
                          "donn\xc3\xa9"
                          "es \xf0\x9f\x98\x80");
  std::filesystem::create_directories(data);
  StartTally({"--encoding", "utf8"});
  StartAgent(tally->Port());

  Json result = Result(Enqueue({{"body", "<a/>"}, {"deadline_ms", 10000}}));
  EXPECT_EQ(result["outcome"], "answered");
  EXPECT_THAT(base::ReadFile((data / "config.json").string()).value_or(""), HasSubstr("\"dpapi:"));
  EXPECT_THAT(base::ReadFile((data / "logs" / "agent.log").string()).value_or(""),
              HasSubstr("msg=\"agent initialised\""));
  ASSERT_EQ(Interrupt(*agent), 0) << Log();
  agent.reset();
}

// As a command prompt starts the bare name: quillmere-tally-agent.com
// starts the exe in the foreground and waits. The banner comes through, a
// second copy's refusal comes back with its status 1, and Ctrl-C in the
// console (which the launcher ignores) stops the agent, whose 0 is the
// launcher's status.
TEST_F(WineE2E, ConsoleModeThroughTheLauncherStopsOnCtrlC) {
  StartTally({"--encoding", "utf8"});
  WriteSettings(tally->Port());
  agent = Run("agent", launcher_);
  ASSERT_TRUE(agent);
  ASSERT_GE(Polls(1).size(), 1u) << Log();
  std::string banner;
  for (int i = 0; i < 1000 && banner.find("Ctrl-C to stop.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    banner = base::ReadFile(dir / "agent.out").value_or("");
  }
  EXPECT_THAT(banner, StartsWith("\n  Settings: http://127.0.0.1:"));
  EXPECT_THAT(banner, HasSubstr("\n  Ctrl-C to stop.\n\n"));

  auto second = Run("second", launcher_);
  ASSERT_TRUE(second);
  for (int i = 0; i < 3000 && second->Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second->Stop(1s), 1);
  EXPECT_THAT(Log("second"),
              HasSubstr("could not start: another Quillmere Tally Agent is already running on this computer"));

  EXPECT_EQ(Interrupt(*agent), 0) << Log();
  agent.reset();
  EXPECT_THAT(Log(), HasSubstr("msg=\"agent stopping\""));
  EXPECT_THAT(Log(), HasSubstr("msg=\"relay stopped\""));
}

// Ctrl-C in the console ends a probe started through the launcher, which
// shares the console and ignores the event itself: the probe does not wait
// out Tally's time-out. (Its status is the system's for a program ended by
// Ctrl-C: 0xC000013A on Windows, 0 under Wine; only the end is checked.)
TEST_F(WineE2E, CtrlCEndsAProbeThroughTheLauncher) {
  StartTally({"--delay", "120000"});
  testsupport::EnvGuard dataDir("QUILLMERE_TALLY_AGENT_DIR", WindowsPath(data.string()).c_str());
  auto probe = testsupport::StartChild(
      {"wine", ctrl_, WindowsPath(launcher_), "probe", "--port", std::to_string(tally->Port()), "--timeout", "120"},
      dir / "probe.out", dir / "probe.err");
  ASSERT_TRUE(probe);
  for (int i = 0; i < 3000 && tally->Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tally->Requests().size(), 1u);

  probe->Signal(SIGINT);
  for (int i = 0; i < 2000 && probe->Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(probe->Running()) << "the probe still waits for Tally after Ctrl-C";
  (void)probe->Stop(1s);
  const std::string out = base::ReadFile(dir / "probe.out").value_or("");
  EXPECT_THAT(out, HasSubstr(" company probe "));
  EXPECT_THAT(out, Not(HasSubstr("probes failed")));
  EXPECT_THAT(out, Not(HasSubstr("system period")));
}

}  // namespace
