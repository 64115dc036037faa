/*
 * Runs the real agent on a temporary data directory and judges it mostly by what it logs. The
 * fixture points the agent's environment variable at that directory; a test usually writes
 * config.json first, creates the agent, and then compares the entries of its log ring, often as a
 * complete ordered list, so an added start-up line breaks several tests. Once started, the agent
 * works on its own threads, so tests that need its progress poll for a limited time instead of
 * relying on one fixed sleep.
 */
#include "agent/agent.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "agent/internal.h"
#include "base/file.h"
#include "support/env.h"
#include "support/fixtures.h"

using testing::HasSubstr;

namespace agent {

// Runs each test on a fresh data directory.
class AgentTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Functions here return an error object that is true when something failed, hence ASSERT_FALSE
  // for success. Inside a helper the assertion leaves only the helper, not the test.
  void writeSettings(const std::string& text) { ASSERT_FALSE(base::WriteFile(path("config.json"), text, 0600)); }

  // Gives nullptr after a failed New, so a test checks the pointer before using it.
  std::unique_ptr<Agent> newAgent() {
    auto a = Agent::New("0.2.0", false, false);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }

  // "LEVEL message" of every ring entry.
  static std::vector<std::string> logged(const Agent& a) {
    std::vector<std::string> out;
    for (const auto& e : a.Ring()->Entries(0)) out.push_back(e.Level + " " + e.Message);
    return out;
  }

  // The order of these three members matters: dir_ is taken from tmp_, and env_ from dir_.
  // Destruction runs backwards, so the environment guard goes before the directory does.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.Path().string();
  testsupport::EnvGuard env_{"QUILLMERE_TALLY_AGENT_DIR", dir_.c_str()};
};

namespace {

using Strings = std::vector<std::string>;

TEST_F(AgentTest, NoSettingsFileStartsUnconfigured) {
  auto a = newAgent();
  ASSERT_TRUE(a);
  EXPECT_EQ(logged(*a), (Strings{"INFO agent initialised", "WARN not configured yet"}));
  auto entries = a->Ring()->Entries(0);
  EXPECT_EQ(entries[0].Attrs,
            (std::map<std::string, std::string>{
                {"version", "0.2.0"}, {"config", path("config.json")}, {"secret_storage", a->Store()->SealerName()}}));
  // All missing settings are named at once, joined by "; ", not just the first one.
  EXPECT_EQ(entries[1].Attrs.at("reason"),
            "Quillmere server URL is not set; client id is not set; client secret is not set");
  EXPECT_EQ(entries[1].Attrs.at("settings_url"), "http://127.0.0.1:9765");
  EXPECT_EQ(a->SettingsURL(), "http://127.0.0.1:9765");
  // Starting with defaults must not leave a settings file behind.
  EXPECT_FALSE(std::filesystem::exists(path("config.json")));

  std::string file = base::ReadFile(path("logs/agent.log")).value();
  // In the log file a value with spaces is quoted, while one without, such as the version, stands
  // bare.
  EXPECT_THAT(file, HasSubstr("level=INFO msg=\"agent initialised\" version=0.2.0 config=" + path("config.json") +
                              " secret_storage=\"AES-256-GCM with this computer's key file\"\n"));
  EXPECT_THAT(file, HasSubstr("level=WARN msg=\"not configured yet\" reason=\"Quillmere server URL is not set; "
                              "client id is not set; client secret is not set\" settings_url=http://127.0.0.1:9765\n"));
}

TEST_F(AgentTest, BadSettingsFilesNeverStopTheAgent) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* error;  // the start of the logged error; "" when nothing is wrong
  };
  // The junk is built with an explicit length, since its leading NUL would end a C string at once.
  // The unreadable case puts a directory where the file belongs, which fails to read even for
  // root, whom permission bits would not stop.
  const Case cases[] = {
      {"empty", [&] { writeSettings(""); }, "parse "},
      {"malformed", [&] { writeSettings("{\"server\": {"); }, "parse "},
      {"wrong type", [&] { writeSettings(R"({"ui":{"port":"9765"}})"); }, "parse "},
      {"binary junk", [&] { writeSettings(std::string("\0\xff\xfe{", 4)); }, "parse "},
      {"unreadable", [&] { std::filesystem::create_directory(path("config.json")); }, "read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because the path can be a file or a directory, depending on the case.
    std::filesystem::remove_all(path("config.json"));
    c.prepare();
    auto a = newAgent();
    ASSERT_TRUE(a);
    EXPECT_EQ(logged(*a), (Strings{"ERROR could not read settings; starting with defaults", "INFO agent initialised",
                                   "WARN not configured yet"}));
    auto e = a->Ring()->Entries(0)[0];
    EXPECT_EQ(e.Attrs.at("path"), path("config.json"));
    // The first word tells a file that could not be read from one that was read but not
    // understood.
    EXPECT_TRUE(e.Attrs.at("error").starts_with(std::string(c.error) + path("config.json") + ": "))
        << e.Attrs.at("error");
    EXPECT_EQ(a->SettingsURL(), "http://127.0.0.1:9765");
    // The defaults must be good enough to start and stop with, not only to construct an agent.
    ASSERT_FALSE(a->Start());
    a->Stop();
  }
}

TEST_F(AgentTest, SettingsURLFollowsTheUIPort) {
  // The ports are spliced in without quotes and so are JSON numbers. 0 and -4 cannot be opened in
  // a browser and give the default 9765; 8123 is kept.
  for (auto [port, want] : {std::pair{"0", "9765"}, {"-4", "9765"}, {"8123", "8123"}}) {
    writeSettings(std::string(R"({"ui":{"port":)") + port + "}}");
    auto a = newAgent();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SettingsURL(), std::string("http://127.0.0.1:") + want);
  }
}

TEST_F(AgentTest, AClearSecretIsSealedInPlaceAtStart) {
  // A secret counts as clear text both with the "plain:" prefix and with no prefix at all.
  for (const char* clear : {"plain:hunter2", "hunter2"}) {
    SCOPED_TRACE(clear);
    writeSettings(std::string(R"({"server":{"base_url":"https://erp.example.com","client_id":"a1",)") +
                  R"("client_secret_sealed":")" + clear + R"("}})");
    auto a = newAgent();
    ASSERT_TRUE(a);
    EXPECT_EQ(logged(*a),
              (Strings{"INFO sealed the client secret that was stored in clear text", "INFO agent initialised"}));
    EXPECT_EQ(a->Ring()->Entries(0)[0].Attrs.at("path"), path("config.json"));
    std::string file = base::ReadFile(path("config.json")).value();
    // Searches the whole file, so a clear copy left under any key would be found.
    EXPECT_EQ(file.find("hunter2"), std::string::npos) << file;
    EXPECT_THAT(file, HasSubstr("\"client_secret_sealed\": \"aesgcm:"));
    // The secret comes back without its prefix, the same for both spellings.
    EXPECT_EQ(a->Store()->ClientSecret().value(), "hunter2");
    EXPECT_EQ(a->Store()->Get().Server.BaseURL, "https://erp.example.com");
  }
  // Already sealed: left alone.
  std::string sealed = base::ReadFile(path("config.json")).value();
  // The file is now the sealed one from the last round. A second agent must neither log a sealing
  // nor change a byte of it.
  auto again = newAgent();
  EXPECT_EQ(logged(*again), (Strings{"INFO agent initialised"}));
  EXPECT_EQ(base::ReadFile(path("config.json")).value(), sealed);
}

TEST_F(AgentTest, WhenSealingFailsTheClearSecretStays) {
  // A key file with unusable content makes sealing fail while the settings themselves stay
  // readable.
  ASSERT_FALSE(base::WriteFile(path("sealing.key"), "damaged", 0600));
  writeSettings(R"({"server":{"client_secret_sealed":"plain:hunter2"}})");
  auto a = newAgent();
  ASSERT_TRUE(a);
  Strings got = logged(*a);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "WARN could not seal the client secret that is stored in clear text");
  EXPECT_THAT(a->Ring()->Entries(0)[0].Attrs.at("error"), HasSubstr("seal client secret: key file "));
  EXPECT_EQ(a->Store()->ClientSecret().value(), "hunter2");
  // The client secret is missing from this list: although unsealed, it still counts as set.
  EXPECT_EQ(a->Ring()->Entries(0)[2].Attrs.at("reason"), "Quillmere server URL is not set; client id is not set");
}

TEST_F(AgentTest, LoggingThatCannotBeSetUpFailsNew) {
  // A plain file in the directory's place makes the mkdir fail. Unlike bad settings, which are
  // only logged, this makes New itself return an error.
  ASSERT_FALSE(base::WriteFile(path("logs"), "a file where the log directory belongs", 0600));
  auto a = Agent::New("0.2.0", false, false);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Message(), HasSubstr("mkdir " + path("logs")));
}

TEST_F(AgentTest, StartAndStopRunTheTasksTogether) {
  // The real console starts along with the test tasks, so it gets a free port to keep clear of
  // other listeners.
  writeSettings(R"({"ui":{"port":)" + std::to_string(testsupport::FreePort()) + "}}");
  auto a = newAgent();
  ASSERT_TRUE(a);
  a->Stop();  // never started: nothing happens, nothing is logged
  // Marks the end of the start-up lines; only entries with a higher Seq are looked at below.
  const uint64_t before = a->Ring()->Entries(0).back().Seq;

  std::atomic<int> workerRuns = 0;
  // The third argument decides how a task's cancellation is treated. With false, as here, it is
  // logged as an error; with true it is passed over in silence, even when wrapped.
  AgentTasks::Add(*a, "server stopped", false, [](const base::Context& ctx) {
    ctx.Wait();
    return ctx.Err();  // the server reports its end like any other error
  });
  AgentTasks::Add(*a, "worker stopped", true, [&](const base::Context& ctx) {
    ++workerRuns;
    ctx.Wait();
    return base::Wrap(ctx.Err(), "poll");  // its own cancellation, wrapped
  });
  // Passing true hides cancellations only: this error is still logged.
  AgentTasks::Add(*a, "helper stopped", true, [](const base::Context&) { return base::New("boom"); });

  ASSERT_FALSE(a->Start());
  EXPECT_EQ(a->Start().Message(), "agent already started");
  // The failing task ends alone; the others go on.
  auto helperEnded = [&] {
    Strings lines = logged(*a);
    return std::ranges::find(lines, "ERROR helper stopped") != lines.end();
  };
  // At most 500 rounds of 10 ms, about 5 s. It also waits for the worker, which may begin after
  // the helper has failed.
  for (int i = 0; i < 500 && (!helperEnded() || workerRuns.load() == 0); ++i) {
    (void)base::Sleep({}, std::chrono::milliseconds(10));
  }
  // Wait has to return once the agent is stopped; if it did not, the join below would hang.
  std::jthread waiter([&] { a->Wait(); });
  EXPECT_EQ(workerRuns.load(), 1);
  a->Stop();
  waiter.join();
  // A second Stop must do nothing: another "agent stopping" would break the count of three lines
  // below.
  a->Stop();

  // The agent's own lines (the real relay's task, which runs beside these
  // test tasks, logs its own start and end; the real console logs its start).
  std::vector<logging::Entry> entries;
  for (auto& e : a->Ring()->Entries(0)) {
    if (e.Seq > before && e.Message != "relay started" && e.Message != "config UI listening" &&
        !(e.Level == "INFO" && e.Message == "relay stopped")) {
      entries.push_back(e);
    }
  }
  Strings got;
  for (const auto& e : entries) got.push_back(e.Level + " " + e.Message);
  // Three lines for three test tasks and the stop: helper, stop, server. The worker adds none, as
  // its cancellation was expected.
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], "ERROR helper stopped");
  EXPECT_EQ(entries[0].Attrs.at("error"), "boom");
  EXPECT_EQ(got[1], "INFO agent stopping");
  EXPECT_EQ(got[2], "ERROR server stopped");
  EXPECT_EQ(entries.back().Attrs.at("error"), "context canceled");

  // Started again: a new context and new task threads; the log file opens again.
  ASSERT_FALSE(a->Start());
  a->Stop();
  // The count reaches 2 although Stop follows Start at once, so a started task gets to run even
  // when it is cancelled straight away.
  EXPECT_EQ(workerRuns.load(), 2);
  EXPECT_THAT(base::ReadFile(path("logs/agent.log")).value(), HasSubstr("msg=\"agent stopping\"\n"));
}

TEST_F(AgentTest, TheRelayRunsAsATaskOverTheStore) {
  writeSettings(R"({"ui":{"port":)" + std::to_string(testsupport::FreePort()) + "}}");
  auto a = newAgent();
  ASSERT_TRUE(a);
  // Known before Start, as the state comes from the settings.
  EXPECT_EQ(a->Relay()->Status().State, relay::State::Unconfigured);
  ASSERT_FALSE(a->Start());
  // Both tasks have begun once the relay published its view and the console
  // said it listens.
  auto begun = [&] {
    // Both signs are needed, because the two tasks begin in no fixed order.
    return !a->Relay()->Status().Server.Message.empty() &&
           std::ranges::count(logged(*a), std::string("INFO config UI listening")) == 1;
  };
  for (int i = 0; i < 500 && !begun(); ++i) (void)base::Sleep({}, std::chrono::milliseconds(10));
  EXPECT_EQ(a->Relay()->Status().Server.Message,
            "Not configured: Quillmere server URL is not set; client id is not set; client secret is not set");
  a->Stop();
  Strings got = logged(*a);
  EXPECT_THAT(got, testing::Contains("INFO relay started"));
  EXPECT_THAT(got, testing::Contains("INFO config UI listening"));
  // "agent stopping" comes before any task ends. The console ends without a line of its own, so
  // the relay's is the last.
  EXPECT_EQ(Strings(got.end() - 2, got.end()), (Strings{"INFO agent stopping", "INFO relay stopped"}));

  // This agent is never started, so nothing connects to port 1; complete settings alone make the
  // state Connecting.
  writeSettings(R"({"server":{"base_url":"http://127.0.0.1:1","client_id":"a1","client_secret_sealed":"plain:s"}})");
  EXPECT_EQ(newAgent()->Relay()->Status().State, relay::State::Connecting);
}

// A socket listening on a free 127.0.0.1 port, so nobody else can bind it.
class TakenPort {
 public:
  TakenPort() {
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof addr;
    // fd_ is opened by its member initialiser before this body runs, so a failed socket call shows
    // up here. Port 0 lets the system choose, and getsockname then puts the choice into addr.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { Release(); }
  int Port() const { return port_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    // Makes a second call harmless: the destructor calls Release again after a test has done so.
    // port_ is kept, so Port still names the freed port.
    fd_ = -1;
  }

 private:
  int fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
};

TEST_F(AgentTest, TheConsoleServesWhileStartedOnItsPort) {
  const int port = testsupport::FreePort();
  writeSettings(R"({"ui":{"port":)" + std::to_string(port) + "}}");
  auto a = newAgent();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SettingsURL(), a->UI().URL());
  EXPECT_EQ(a->SettingsURL(), "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(a->Start());

  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/api/status");
  // Start does not wait for the console to listen, so the first requests may be refused.
  for (int i = 0; i < 500 && !res; ++i) {
    (void)base::Sleep({}, std::chrono::milliseconds(10));
    res = cli.Get("/api/status");
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The console shows the relay's own status.
  EXPECT_THAT(res->body, HasSubstr(R"("state":"unconfigured")"));
  a->Stop();
  // No response at all, rather than an error status: nobody listens on the port once Stop has
  // returned.
  EXPECT_FALSE(cli.Get("/api/status"));
  for (const std::string& line : logged(*a)) EXPECT_NE(line, "ERROR config UI stopped");
}

// The port's holder goes: the console comes up on it without a restart.
TEST_F(AgentTest, AConsoleThatCannotListenLeavesTheRelayRunningAndTriesAgain) {
  TakenPort taken;
  // The server address is a free port with no listener, so the relay's requests are refused
  // quickly. The console gets the port that taken holds.
  writeSettings(R"({"server":{"base_url":"http://127.0.0.1:)" + std::to_string(testsupport::FreePort()) +
                R"(","client_id":"a1","client_secret_sealed":"plain:s"},"ui":{"port":)" + std::to_string(taken.Port()) +
                "}}");
  auto a = newAgent();
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Start());
  // Gives the first matching entry, or one with an empty Message as long as there is none.
  auto failed = [&] {
    for (const auto& e : a->Ring()->Entries(0)) {
      if (e.Message == "config UI stopped") return e;
    }
    return logging::Entry{};
  };
  for (int i = 0; i < 500 && failed().Message.empty(); ++i) (void)base::Sleep({}, std::chrono::milliseconds(10));
  logging::Entry e = failed();
  EXPECT_EQ(e.Level, "ERROR");
  EXPECT_THAT(e.Attrs["error"],
              testing::StartsWith("config UI could not bind http://127.0.0.1:" + std::to_string(taken.Port()) + ": "));
  EXPECT_EQ(e.Attrs["retry_in"], "5s");
  // The relay goes on: it tries the (refusing) server and says so.
  for (int i = 0; i < 500 && a->Relay()->Status().LastError.empty(); ++i) {
    (void)base::Sleep({}, std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(a->Relay()->Status().LastError.empty());

  taken.Release();
  httplib::Client cli("127.0.0.1", taken.Port());
  auto res = cli.Get("/api/status");
  // 1000 rounds of 10 ms make at least 10 s, enough for the 5 s retry interval to run out after
  // the release.
  for (int i = 0; i < 1000 && !res; ++i) {
    (void)base::Sleep({}, std::chrono::milliseconds(10));
    res = cli.Get("/api/status");
  }
  ASSERT_TRUE(res) << "the console did not come up within 10 s of the port's release";
  EXPECT_EQ(res->status, 200);
  int said = 0;
  // Counts over the whole run: a console that logged each failed attempt would give more than 1.
  for (const auto& entry : a->Ring()->Entries(0)) said += entry.Message == "config UI stopped";
  EXPECT_EQ(said, 1) << "said once, however often it tried";
  a->Stop();
}

}  // namespace
}  // namespace agent
