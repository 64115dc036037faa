// The tray's platform-free half: its two tables, the built-in icons, the
// settings console's port, and its view of the service and the console.
#include "trayview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "fake_systemd.h"
#include "process.h"
#include "relay/status.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "support/raw_server.h"

namespace cmd {

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// The escapes are the UTF-8 bytes of a dash, and of an ellipsis in kStarting. The tray's texts are
// compared byte for byte, so three plain dots would not match.
const std::string kNotInstalled = "Not installed \xe2\x80\x94 run the Quillmere Tally Agent installer";
const std::string kStopped = "The agent service is stopped";
const std::string kStarting = "The agent service is starting\xe2\x80\xa6";

TEST(TrayView, FollowsTheServiceThenTheRelay) {
  // Stands for a console that could not be read; its message never reaches the expected texts,
  // which show kStarting or a service state instead.
  const base::Result<RelayState> failed = std::unexpected(base::New("HTTP 503"));
  struct Case {
    bool installed, running;
    base::Result<RelayState> status;
    std::string state, text, icon;
    bool showStart;
  };
  // The rows follow the order of judgement: not installed, then stopped, then a status that cannot
  // be read, and only then the relay's own state. An idle relay is shown as degraded when its last
  // delivery is not_delivered, unconfirmed or refused, or when the fourth field is set, whatever
  // the delivery; while syncing, a bad delivery is ignored. An empty summary falls back to the
  // state's name. Unknown states pass through unchanged with the "idle" icon, and since case
  // matters "IDLE" is one of them.
  const Case cases[] = {
      {false, false, failed, "degraded", kNotInstalled, "bad", false},
      {false, true, RelayState{"idle", "x"}, "degraded", kNotInstalled, "bad", false},
      {true, false, RelayState{"idle", "x"}, "degraded", kStopped, "bad", true},
      {true, false, failed, "degraded", kStopped, "bad", true},
      {true, true, failed, "connecting", kStarting, "busy", false},
      {true, true, RelayState{"idle", "Connected \xe2\x80\x94 waiting for Quillmere"}, "idle",
       "Connected \xe2\x80\x94 waiting for Quillmere", "ok", false},
      {true, true, RelayState{"idle", ""}, "idle", "idle", "ok", false},
      {true, true, RelayState{"idle", "Connected", "delivered"}, "idle", "Connected", "ok", false},
      {true, true, RelayState{"idle", "Connected", "settled"}, "idle", "Connected", "ok", false},
      {true, true, RelayState{"idle", "lost", "not_delivered"}, "degraded", "lost", "bad", false},
      {true, true, RelayState{"idle", "unsure", "unconfirmed"}, "degraded", "unsure", "bad", false},
      {true, true, RelayState{"idle", "refused", "refused"}, "degraded", "refused", "bad", false},
      {true, true, RelayState{"syncing", "s", "not_delivered"}, "syncing", "s", "busy", false},
      {true, true, RelayState{"idle", "down", "delivered", "2026-12-18T09:00:00Z"}, "degraded", "down", "bad", false},
      {true, true, RelayState{"degraded", "d", "", "2026-12-18T09:00:00Z"}, "degraded", "d", "bad", false},
      {true, true, RelayState{"syncing", "Working in Tally\xe2\x80\xa6"}, "syncing", "Working in Tally\xe2\x80\xa6",
       "busy", false},
      {true, true, RelayState{"connecting", "c"}, "connecting", "c", "busy", false},
      {true, true, RelayState{"unconfigured", "u"}, "unconfigured", "u", "busy", false},
      {true, true, RelayState{"degraded", "Cannot reach Quillmere"}, "degraded", "Cannot reach Quillmere", "bad",
       false},
      {true, true, RelayState{"paused", ""}, "paused", "paused", "idle", false},
      {true, true, RelayState{"IDLE", "s"}, "IDLE", "s", "idle", false},
  };
  for (const Case& c : cases) {
    // With the port's owner unknown, no row may be blamed on another program, so settings stays
    // true throughout.
    TrayView v = trayView(c.installed, c.running, PortOwner::Unknown, 9765, c.status);
    EXPECT_EQ(v.state, c.state) << c.text;
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.showStart, c.showStart) << c.text;
    // The icon is looked up from the state that trayView returned, not from the relay's: an idle
    // relay with a lost delivery gets "bad", not "ok".
    EXPECT_EQ(iconFor(v.state), c.icon) << c.text;
    EXPECT_TRUE(v.settings) << c.text;
  }
}

// Another program on the settings port is never shown as the agent, nor
// opened for the operator to type the secret into; the service's own
// listener, or one the system does not name, is read as before.
TEST(TrayView, AnotherProgramOnTheSettingsPortIsNotTheAgent) {
  const RelayState idle{"idle", "Connected"};
  struct Case {
    bool running;
    PortOwner owner;
    std::string state, text;
    bool settings;
  };
  // The port's owner matters only while the service runs. In the last row it is stopped, so
  // another program on the port changes nothing: the text is kStopped and settings stays open.
  const Case cases[] = {
      {true, PortOwner::Other, "degraded",
       "Another program holds port 8123: the agent's settings page cannot open there", false},
      {true, PortOwner::Service, "idle", "Connected", true},
      {true, PortOwner::Unknown, "idle", "Connected", true},
      {false, PortOwner::Other, "degraded", kStopped, true},
  };
  for (const Case& c : cases) {
    TrayView v = trayView(true, c.running, c.owner, 8123, idle);
    EXPECT_EQ(v.state, c.state) << c.text;
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.settings, c.settings) << c.text;
    // Start is never offered for a service that already runs, not even when its port is taken.
    EXPECT_FALSE(v.showStart && c.running) << c.text;
  }
}

TEST(TrayView, TheFourIconsAreBuiltIn) {
  for (const char* name : {"ok", "busy", "idle", "bad"}) {
    SCOPED_TRACE(name);
    auto ico = iconBytes(name);
    ASSERT_TRUE(ico.has_value());
    // The size is asserted before any byte is read, so the offsets used below lie inside the data.
    ASSERT_EQ(ico->size(), 34494u);
    // Reads two bytes with the low one first, as icon files store numbers: 0x20 0x00 gives 32. The
    // casts to unsigned char keep bytes from 0x80 up from turning negative before they are joined.
    auto u16 = [&](size_t at) {
      return static_cast<unsigned char>((*ico)[at]) | static_cast<unsigned char>((*ico)[at + 1]) << 8;
    };
    EXPECT_EQ(u16(0), 0);  // reserved
    EXPECT_EQ(u16(2), 1);  // an icon
    ASSERT_EQ(u16(4), 5);  // images
    const int sizes[] = {64, 48, 32, 24, 16};
    for (size_t i = 0; i < 5; i++) {
      // The header takes 6 bytes and each directory entry 16, so the five entries start at 6, 22,
      // 38, 54 and 70. The images must come in the order of sizes, largest first.
      const size_t entry = 6 + 16 * i;
      EXPECT_EQ(static_cast<unsigned char>((*ico)[entry]), sizes[i]);      // width
      EXPECT_EQ(static_cast<unsigned char>((*ico)[entry + 1]), sizes[i]);  // height
      EXPECT_EQ(u16(entry + 6), 32);                                       // bits per pixel
    }
  }
  // An unknown name gives no value rather than some default icon.
  EXPECT_FALSE(iconBytes("missing").has_value());
}

TEST(TrayView, PortFromTheSettingsFile) {
  testsupport::TempDir dir;
  // uiPort runs inside the test process, so the agent's directory is set in this process's own
  // environment.
  testsupport::EnvGuard env("QUILLMERE_TALLY_AGENT_DIR", dir.Path().c_str());
  EXPECT_EQ(uiPort(), 9765);  // no file
  struct Case {
    const char* file;
    int64_t port;
  };
  // A port that is 0, a string instead of a number, or in a file that does not parse gives the
  // default 9765 and no error. The file is rewritten between calls, so uiPort must read it each
  // time.
  const Case cases[] = {
      {R"({"ui": {"port": 8123}})", 8123},
      {R"({"ui": {"port": 0}})", 9765},
      {R"({"ui": {"port": "8123"}})", 9765},
      {"{not json", 9765},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFile(dir / "config.json", c.file, 0600));
    EXPECT_EQ(uiPort(), c.port) << c.file;
  }
}

// Wraps a body in a JSON answer whatever the code or content, so the error cases below differ from
// a good answer only in what they mean to test.
std::string statusAnswer(int code, const std::string& body) {
  return testsupport::HTTPAnswer(code, body, {{"Content-Type", "application/json; charset=utf-8"}});
}

TEST(ServiceViewStatus, ReadsTheRelayStateFromTheConsole) {
  // The status record as the relay writes it, inside the console's answer.
  relay::Holder holder(relay::Status{.State = relay::State::Connecting, .Version = "0.2.0"});
  // Sets the state and the last call but no summary, so the text checked below has to come from
  // the relay's own code.
  holder.Update([](relay::Status& s) {
    s.State = relay::State::Idle;
    s.LastRPC =
        relay::RPCView{.ID = "r1", .Outcome = tally::Outcome::Answered, .Delivery = relay::Delivery::NotDelivered};
  });
  // The relay's real encoder writes the status part. A field renamed there but not in ServiceView
  // would fail this test, which a hand-written body could not show.
  testsupport::RawServer console(testsupport::CloseAfter(
      statusAnswer(200, R"({"config":{"ui_port":9765},"status":)" + base::json::Encode(holder.Get()) + "}\n")));
  ServiceView sv(console.Port());
  auto st = sv.status();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->state, "idle");
  EXPECT_THAT(st->summary, HasSubstr("did not reach Quillmere"));
  EXPECT_EQ(st->delivery, "not_delivered");
  // One call to status() makes one request, with no retry, and asks for the connection to be
  // closed after the answer.
  ASSERT_EQ(console.Requests().size(), 1u);
  const testsupport::RawRequest req = console.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/status");
  EXPECT_EQ(req.Header("Connection"), "close");
}

TEST(ServiceViewStatus, ReadsTheRunningAgentsConsole) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  // The settings hold just the port, which is why the relay reports itself as unconfigured below.
  ASSERT_FALSE(base::WriteFile(dir / "config.json", R"({"ui":{"port":)" + std::to_string(port) + "}}", 0600));
  Process agent({"console"}, {{"QUILLMERE_TALLY_AGENT_DIR", dir.Path().string()}});
  // The log line shows that the console accepts connections; asking earlier could be refused. On a
  // timeout the agent's log is added to the failure.
  ASSERT_TRUE(agent.WaitForStderr("msg=\"config UI listening\"", 30s)) << agent.Stderr();

  auto st = ServiceView(port).status();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->state, "unconfigured");
  EXPECT_EQ(st->summary, "Not configured yet \xe2\x80\x94 open Settings");
  // Ends the agent in the ordinary way, so that its exit status can be checked as well.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

TEST(ServiceViewStatus, EveryOtherAnswerIsAnError) {
  struct Case {
    std::string answer;
    std::string err;
  };
  // The HTTP code is judged before the body: the 503 carries a perfectly good status and is still
  // an error. With code 200 the body must be an object whose status is an object with a string as
  // state, and the message names the field that is not.
  const Case cases[] = {
      {statusAnswer(503, R"({"status":{"state":"idle"}})"), "HTTP 503"},
      {statusAnswer(404, "404 page not found\n"), "HTTP 404"},
      {statusAnswer(200, "<html>"), "invalid JSON: "},
      {statusAnswer(200, ""), "unexpected end of JSON input"},
      {statusAnswer(200, R"({"status":"idle"})"), "json: cannot unmarshal string into field status of type object"},
      {statusAnswer(200, R"({"status":{"state":7}})"), "json: cannot unmarshal number into field status.state"},
      {statusAnswer(200, "[1]"), "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    testsupport::RawServer console(testsupport::CloseAfter(c.answer));
    auto st = ServiceView(console.Port()).status();
    ASSERT_FALSE(st) << c.err;
    EXPECT_THAT(st.error().Message(), testing::StartsWith(c.err));
  }

  // Nothing listens on a free port, so the connection is refused at once instead of running into
  // the time limit.
  auto refused = ServiceView(testsupport::FreePort()).status();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("connection refused"));

  // A console that never answers is given up after 3 seconds.
  testsupport::RawServer silent(testsupport::Hang());
  auto start = std::chrono::steady_clock::now();
  auto hung = ServiceView(silent.Port()).status();
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error().Message(), HasSubstr("context deadline exceeded"));
  // The limit is checked from below, with 100 ms of slack for timers, to show that status() really
  // waited. An upper bound could fail on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

// view: the service through systemctl, then the console.
TEST(ServiceViewView, JudgesByTheServiceFirst) {
  FakeSystemd sd;
  const auto vars = sd.Env();
  std::vector<std::unique_ptr<testsupport::EnvGuard>> guards;
  for (const auto& [name, value] : vars)
    guards.push_back(std::make_unique<testsupport::EnvGuard>(name.c_str(), value.c_str()));

  testsupport::RawServer console(
      testsupport::Answer(statusAnswer(200, R"({"status":{"state":"syncing","summary":"Working in Tally\u2026"}})")));
  ServiceView sv(console.Port());
  // Points at a port without a listener, like a service whose console is not open yet.
  ServiceView deaf(testsupport::FreePort());

  TrayView v = sv.view();  // not installed, though the console answers
  EXPECT_EQ(v.state, "degraded");
  EXPECT_EQ(v.text, kNotInstalled);
  EXPECT_FALSE(v.showStart);

  sd.Install();
  // The console still answers "syncing" at this point, so the text proves that the service's state
  // comes first.
  v = sv.view();  // stopped
  EXPECT_EQ(v.text, kStopped);
  EXPECT_TRUE(v.showStart);

  sd.SetStates("active");
  v = deaf.view();  // running, console not listening yet
  EXPECT_EQ(v.state, "connecting");
  EXPECT_EQ(v.text, kStarting);
  EXPECT_FALSE(v.showStart);

  // Same service state as for deaf; only now does the console's answer decide what is shown.
  v = sv.view();
  EXPECT_EQ(v.state, "syncing");
  EXPECT_EQ(v.text, "Working in Tally\xe2\x80\xa6");
  EXPECT_FALSE(v.showStart);

  // A service whose status cannot be read counts as not installed.
  sd.Fail("show", "Failed to connect to bus: No such file or directory");
  // The unit is installed and active and the console answers, yet the failed query alone decides
  // the result.
  EXPECT_EQ(sv.view().text, kNotInstalled);
}

}  // namespace

}  // namespace cmd
