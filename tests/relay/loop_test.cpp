// The poll loop against quillmere-sim: what a poll sends, what each kind of
// failure waits, the upgrade notice, the waits on the fake clock, and Run.
#include <gmock/gmock.h>

#include "base/sys.h"
#include "base/text.h"
#include "fixture.h"
#include "support/agent.h"
#include "support/env.h"

using testing::HasSubstr;
using testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__)
// The suite runs with the slow name lookup preloaded, ahead of the
// sanitizer's runtime (tests/relay/CMakeLists.txt).
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }
#endif

namespace relay {
namespace {

// What the suite was preloaded with. It leaves the environment at once, so
// that the simulators the tests start do not inherit it.
const std::string gPreloaded = [] {
  // getenv returns null when the variable is unset, and a std::string must not be built from null.
  const char* preload = std::getenv("LD_PRELOAD");
  // The value is copied before unsetenv, which may invalidate the pointer. Removing the variable
  // does not unload the library from this process; it just keeps it from child processes.
  std::string value = preload ? preload : "";
  unsetenv("LD_PRELOAD");
  return value;
}();

// Tests work at two levels. Some call Once for a single poll and check the wait it returns; others
// run Sleep or Run on a second thread and step it with the fake clock. In those, NextTimer is the
// meeting point: it must return before Fire or a status check, because only then has the other
// thread settled into its wait.
class LoopTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    sim = testsupport::QuillmereSim::Start({"--poll-hold", "50ms"});
    ASSERT_TRUE(sim);
    Configure(sim->URL(), testsupport::FreePort());
  }

  // Makes the simulator answer as rule says (POST /sim/fail); none: clears
  // every rule.
  void Fail(const Json& rule = nullptr) {
    ASSERT_TRUE(sim->Post("/sim/fail", rule.is_null() ? Json{{"clear", true}} : rule).is_object());
  }

  // A relay whose poll backoff always draws the longest wait of its window.
  std::shared_ptr<Relay> NewLongestRelay(Options o = {}) {
    auto r = NewRelay(std::move(o));
    // The draw is taken from 0 up to but not including n, so n - 1 is the largest. A window of 1 s
    // therefore waits 1s - 1ns, and the tests can compare exact values instead of ranges.
    PollBackoff(*r).rnd = [](int64_t n) { return n - 1; };
    return r;
  }

  std::unique_ptr<testsupport::QuillmereSim> sim;
};

TEST_F(LoopTest, EachKindOfFailureHasItsWaitAndMessage) {
  // The first window of the poll backoff is 1 s, and the longest draw from it is one nanosecond
  // less. Refusals have fixed waits and need no such allowance.
  constexpr base::Duration justUnder1s = 1s - 1ns;
  const std::string rejected =
      "Quillmere rejected this agent (check the credentials, and that it is enabled in Quillmere)";
  struct Case {
    const char* name;
    // A null rule marks the case where no server answers at all; the loop then picks another
    // address instead of setting a rule.
    Json rule;
    base::Duration wait;
    std::string message;  // the start of it for passing failures
    bool notDeployed = false;
  };
  const Case cases[] = {
      {"409",
       {{"endpoint", "poll"}, {"status", 409}},
       15s,
       "Another agent is already connected with these credentials (on this computer or another)"},
      {"401", {{"endpoint", "poll"}, {"status", 401}}, 15s, rejected},
      {"403", {{"endpoint", "poll"}, {"status", 403}}, 15s, rejected},
      {"token refused", {{"endpoint", "token"}, {"status", 401}}, 15s, rejected},
      {"404", {{"endpoint", "poll"}, {"status", 404}}, 5min, "This Quillmere server has no Tally relay yet", true},
      {"429",
       {{"endpoint", "poll"}, {"status", 429}},
       5min,
       "Quillmere is refusing sign-ins for a while (too many failed attempts)"},
      {"500",
       {{"endpoint", "poll"}, {"status", 500}, {"body", {{"error", "boom"}}}},
       justUnder1s,
       "Cannot reach Quillmere: /backend/tally-agent/v3/poll: HTTP 500: boom"},
      {"410",
       {{"endpoint", "poll"}, {"status", 410}},
       justUnder1s,
       "Cannot reach Quillmere: /backend/tally-agent/v3/poll: HTTP 410"},
      {"400",
       {{"endpoint", "poll"}, {"status", 400}},
       justUnder1s,
       "Cannot reach Quillmere: /backend/tally-agent/v3/poll: HTTP 400"},
      {"not JSON",
       {{"endpoint", "poll"}, {"status", 200}, {"body", "<html>"}},
       justUnder1s,
       "Cannot reach Quillmere: /backend/tally-agent/v3/poll: response was not JSON (is the server URL correct?): "},
      {"wrong type",
       {{"endpoint", "poll"}, {"status", 200}, {"body", {{"rpc", {{"rpc_id", 7}}}}}},
       justUnder1s,
       "Cannot reach Quillmere: /backend/tally-agent/v3/poll: response was not JSON (is the server URL correct?): "},
      {"refused connection", nullptr, justUnder1s, "Cannot reach Quillmere: POST "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one simulator, so each starts by resetting it. The relay is new each time as
    // well, because a second 409 on the same relay would wait 30 s, not 15 s.
    ASSERT_TRUE(sim->Post("/sim/reset").is_object());
    std::string url = sim->URL();
    if (c.rule.is_null()) {
      // Nothing is expected to listen on a free port, so the connection itself is refused and no
      // HTTP status comes back.
      url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
    } else {
      Fail(c.rule);
    }
    // Capturing afresh keeps the "poll failed" lines of earlier cases out of the count of one
    // below.
    CaptureLogs();
    Configure(url, 9000);

    auto r = NewLongestRelay();
    // The fake clock stands still during Once, so the end of the backoff can be compared exactly
    // with this time plus the wait.
    const base::Time before = time.Now();
    EXPECT_EQ(Once(*r), c.wait);
    relay::Status s = r->Status();
    EXPECT_EQ(s.State, State::Degraded);
    // Only the start is compared because some messages go on with detail from the JSON parser or
    // the network.
    EXPECT_THAT(s.LastError, StartsWith(c.message));
    EXPECT_EQ(s.Summary, s.LastError);
    EXPECT_EQ(s.BackoffUntil, before + c.wait);
    // A failed attempt counts as a poll, even when the token was refused or no connection was
    // made.
    EXPECT_EQ(s.Counts.Polls, 1);
    EXPECT_FALSE(s.Server.OK);
    EXPECT_EQ(s.Server.BaseURL, url);
    EXPECT_EQ(s.Server.ClientID, "agent-1");
    EXPECT_EQ(s.Server.Message, s.LastError);
    EXPECT_EQ(s.Server.Hint, "");
    EXPECT_EQ(s.Server.NotDeployed, c.notDeployed);
    auto logged = Logged("poll failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Level, "WARN");
    // The log rounds to milliseconds, so a wait of 1s - 1ns is written as "1s" while the returned
    // wait keeps its exact value.
    EXPECT_EQ(logged[0].Attrs.at("retry_in"), base::FormatDuration(base::Round(c.wait, 1ms)));
    EXPECT_FALSE(logged[0].Attrs.at("error").empty());
    // For a passing failure the status is the logged error behind a fixed prefix. For a refusal
    // the status holds advice for the user instead, so there the log is only required to give some
    // error.
    if (c.message.starts_with("Cannot reach Quillmere: ")) {
      EXPECT_EQ("Cannot reach Quillmere: " + logged[0].Attrs.at("error"), s.LastError);
    }
  }
}

TEST_F(LoopTest, RefusedAndPassingFailuresKeepTheirOwnSchedules) {
  auto r = NewLongestRelay();
  // Old rules are cleared before the new one is set, so each call meets exactly one kind of
  // failure. 200 sets no rule and lets the simulator answer normally.
  auto once = [&](int status) {
    Fail();
    if (status != 200) Fail({{"endpoint", "poll"}, {"status", status}});
    return Once(*r);
  };
  std::vector<base::Duration> refused;
  // The refused schedule climbs through 15 s, 30 s, 1 min and 2 min to 5 min, and then stays
  // there. The two extra rounds show that it neither grows further nor starts over.
  for (int i = 0; i < 7; ++i) refused.push_back(once(409));
  EXPECT_EQ(refused, (std::vector<base::Duration>{15s, 30s, 1min, 2min, 5min, 5min, 5min}));

  // This is the first passing failure, so its window is still 1 s despite the seven refusals
  // before it. The later ones get 2 s and 4 s, as if the refusals in between had not happened.
  EXPECT_EQ(once(500), 1s - 1ns);
  EXPECT_EQ(once(409), 5min);      // a passing failure did not reset the refused schedule
  EXPECT_EQ(once(503), 2s - 1ns);  // nor a refused one the poll backoff
  EXPECT_EQ(once(404), 5min);
  EXPECT_EQ(once(502), 4s - 1ns);

  EXPECT_EQ(once(200), 0s);  // one success resets both
  EXPECT_EQ(once(409), 15s);
  EXPECT_EQ(once(500), 1s - 1ns);
  // Seven refusals, five mixed failures, one success and two more failures make 15: every attempt
  // counts, whatever came of it.
  EXPECT_EQ(r->Status().Counts.Polls, 15);
}

TEST_F(LoopTest, APollSendsTheRelaysViewAndASuccessPublishesIdle) {
  // A fixed instance ID lets the recorded request be compared with a known value.
  auto r = NewLongestRelay({.InstanceID = "00112233445566778899aabb"});
  EXPECT_EQ(Once(*r), 0s);
  relay::Status s = r->Status();
  EXPECT_EQ(s.State, State::Idle);
  EXPECT_EQ(s.Summary, "Connected \u2014 waiting for Quillmere");
  EXPECT_EQ(s.LastPollAt, time.Now());
  EXPECT_FALSE(s.BackoffUntil);
  EXPECT_EQ(s.Counts.Polls, 1);
  EXPECT_TRUE(s.Server.OK);
  EXPECT_EQ(s.Server.BaseURL, sim->URL());
  EXPECT_EQ(s.Server.ClientID, "agent-1");
  EXPECT_EQ(s.Server.Message, "");

  // A failure, then a success: the first good poll still carries the failure.
  Fail({{"endpoint", "poll"}, {"status", 500}, {"times", 1}});
  // The exact wait is tested elsewhere; here it only matters that the poll failed and left an
  // error behind for the next one to report.
  EXPECT_GT(Once(*r), 0s);
  EXPECT_EQ(Once(*r), 0s);
  s = r->Status();
  EXPECT_EQ(s.State, State::Idle);
  // The request is built before its answer arrives, so the second poll still reports the failure,
  // and its success then clears the error from the status.
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.BackoffUntil);
  EXPECT_TRUE(s.Server.OK);
  // A settings refresh leaves a working relay as it is.
  r->RefreshConfig();
  EXPECT_EQ(r->Status().State, State::Idle);

  Json polls = sim->Get("/sim/polls")["polls"];
  ASSERT_EQ(polls.size(), 2u);  // the failed poll never reached the recording
  Json first = polls[0]["request"];
  std::vector<std::string> keys;
  // Collecting the keys checks their order as well as their presence. It also shows that
  // last_error is left out entirely when there is no failure, while last_rpc is sent as null.
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"instance_id", "hostname", "agent_version", "os", "arch", "state", "last_rpc"}));
  EXPECT_EQ(first["instance_id"], "00112233445566778899aabb");
  EXPECT_EQ(first["hostname"], "test-host");
  EXPECT_EQ(first["agent_version"], "0.2.0");
  EXPECT_EQ(first["os"], base::PlatformOS());
  EXPECT_EQ(first["arch"], base::PlatformArch());
  // The state sent is the one from before this poll's outcome: "connecting" on the very first, and
  // "degraded" on the one that follows the failure.
  EXPECT_EQ(first["state"], "connecting");
  EXPECT_TRUE(first["last_rpc"].is_null());
  EXPECT_EQ(polls[0]["user_agent"], "quillmere-tally-agent/0.2.0");
  Json second = polls[1]["request"];
  EXPECT_EQ(second["state"], "degraded");
  EXPECT_EQ(second["last_error"], "Cannot reach Quillmere: /backend/tally-agent/v3/poll: HTTP 500");
}

// The address names the tenant. After it changes, nothing of the old
// server's time goes to the new one: not the last request, not the last
// failure, not the log lines the old one was never sent.
TEST_F(LoopTest, TheOldServersRequestFailureAndLogLinesNeverReachTheNewOne) {
  // The same relay object lives through the change of address, so whatever it remembers of the old
  // server has to be dropped while it runs.
  auto r = NewRelay();
  Handle(*r, quillmere::RPC{.ID = "old-1", .BodyB64 = base::Base64Encode("<x/>"), .DeadlineMS = 1000});
  // The old server has the result, so the request really was completed; the poll after it then
  // reports it as the last one. Without these checks, its absence on the new server would prove
  // little.
  ASSERT_EQ(sim->Get("/sim/results?rpc_id=old-1")["results"].size(), 1u);
  EXPECT_EQ(Once(*r), 0s);
  Json oldPolls = sim->Get("/sim/polls")["polls"];
  ASSERT_EQ(oldPolls.size(), 1u);
  EXPECT_EQ(oldPolls[0]["request"]["last_rpc"]["id"], "old-1");
  Fail({{"endpoint", "poll"}, {"status", 500}, {"times", 1}});
  // This leaves a failure in the relay's status, which an ordinary next poll would pass on as
  // last_error.
  EXPECT_GT(Once(*r), 0s);
  ASSERT_FALSE(r->Status().LastError.empty());
  // No shipment is made between this line and the change of address, so it is still waiting in the
  // ring when the new server takes over.
  logging::Info("a line of the old server's time");

  std::unique_ptr<testsupport::QuillmereSim> next = testsupport::QuillmereSim::Start({"--poll-hold", "50ms"});
  ASSERT_TRUE(next);
  Configure(next->URL(), testsupport::FreePort());
  EXPECT_EQ(Once(*r), 0s);
  Json polls = next->Get("/sim/polls")["polls"];
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["request"]["last_rpc"], nullptr);
  EXPECT_FALSE(polls[0]["request"].contains("last_error")) << polls[0]["request"].dump();

  logging::Info("a line of the new server's time");
  time.Advance(30s);
  ShipLogs(*r);
  std::string shipped = next->Get("/sim/logs")["batches"].dump();
  // Searching the whole dump finds the old text wherever it might sit, in any batch or field. The
  // search for the new line guards against passing merely because nothing was shipped.
  EXPECT_EQ(shipped.find("old server's time"), std::string::npos) << shipped;
  EXPECT_NE(shipped.find("a line of the new server's time"), std::string::npos) << shipped;
}

TEST_F(LoopTest, TheUpgradeNoticeIsLoggedOncePerRun) {
  // The relay calls itself 0.2.0, so a minimum of 0.3.0 makes it too old, and 0.1.0 further down
  // does not. Being too old does not stop it: its polls still succeed with no wait.
  ASSERT_TRUE(sim->Post("/sim/config", {{"min_agent_version", "0.3.0"}}).is_object());
  auto r = NewRelay();
  EXPECT_EQ(Once(*r), 0s);
  EXPECT_EQ(r->Status().UpgradeRequired, "0.3.0");
  EXPECT_EQ(r->Status().Summary, "Quillmere needs agent 0.3.0 or newer \u2014 run the latest installer");
  EXPECT_EQ(Once(*r), 0s);
  auto warned = Logged("Quillmere needs a newer agent: run the latest installer on this computer");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Level, "WARN");
  EXPECT_EQ(warned[0].Attrs, (std::map<std::string, std::string>{{"version", "0.2.0"}, {"minimum", "0.3.0"}}));

  // too_old false clears it; coming back shows it again without a new line.
  ASSERT_TRUE(sim->Post("/sim/config", {{"min_agent_version", "0.1.0"}}).is_object());
  EXPECT_EQ(Once(*r), 0s);
  EXPECT_EQ(r->Status().UpgradeRequired, "");
  ASSERT_TRUE(sim->Post("/sim/config", {{"min_agent_version", "0.3.0"}}).is_object());
  EXPECT_EQ(Once(*r), 0s);
  EXPECT_EQ(r->Status().UpgradeRequired, "0.3.0");
  // An empty minimum clears the notice as well. By now it has been shown twice, yet the count
  // below is still one log line.
  ASSERT_TRUE(sim->Post("/sim/config", {{"min_agent_version", ""}}).is_object());
  EXPECT_EQ(Once(*r), 0s);
  EXPECT_EQ(r->Status().UpgradeRequired, "");
  EXPECT_EQ(Logged("Quillmere needs a newer agent: run the latest installer on this computer").size(), 1u);
}

TEST_F(LoopTest, AWaitEndsEarlyOnAWakeUpAndIsLogged) {
  auto r = NewRelay();
  base::Context ctx;
  WaitEnd outcome{};
  // Sleep blocks, so it runs on its own thread while the test plays the clock. The five minutes
  // are cut into slices of at most 15 s, each with its own timer.
  std::jthread waiter([&] { outcome = Sleep(*r, ctx, 5min, WaitFor::Retry); });
  EXPECT_EQ(time.NextTimer(), 15s);
  time.Fire();
  // The second timer must be set before the wake-up, so that the wait is certain to be interrupted
  // in its second slice, with exactly one slice behind it.
  EXPECT_EQ(time.NextTimer(), 15s);
  r->RefreshConfig();
  // outcome is a plain variable written by the other thread, so it may be read only after the
  // join.
  waiter.join();
  EXPECT_EQ(outcome, WaitEnd::Woken);
  auto waited = Logged("waited");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].Level, "INFO");
  EXPECT_EQ(waited[0].Attrs.at("for"), "retry");
  EXPECT_EQ(waited[0].Attrs.at("planned"), "5m0s");
  // The fake clock moved only when the first slice fired, so the wall time is 15 s although five
  // minutes were planned.
  EXPECT_EQ(waited[0].Attrs.at("wall"), "15s");
  EXPECT_THAT(waited[0].Attrs.at("monotonic"), StartsWith("15"));  // the slice fired, plus a moment
  EXPECT_EQ(waited[0].Attrs.at("ended"), "woken");

  // A wait of nothing returns at once, silently.
  EXPECT_EQ(Sleep(*r, ctx, 0s, WaitFor::Retry), WaitEnd::Elapsed);
  // The count is still the one from the wait above.
  EXPECT_EQ(Logged("waited").size(), 1u);
}

TEST_F(LoopTest, TwoHoursAsleepInAFiveMinuteWait) {
  auto r = NewRelay();
  WaitEnd outcome{};
  std::jthread waiter([&] { outcome = Sleep(*r, {}, 5min, WaitFor::Retry); });
  EXPECT_EQ(time.NextTimer(), 15s);
  time.Fire();
  EXPECT_EQ(time.NextTimer(), 15s);
  // The timer ran its 15 s, but the clock moved two hours more than that. Going by the timers,
  // 4m30s of the wait would remain; going by the clock, it is long over.
  time.Fire(2h);  // the computer slept through this slice
  waiter.join();
  // The wait ended with the first slice after resuming.
  EXPECT_EQ(time.Set(), 2);
  EXPECT_EQ(outcome, WaitEnd::Elapsed);
  auto asleep = Logged("the computer was asleep during a wait");
  ASSERT_EQ(asleep.size(), 1u);
  EXPECT_EQ(asleep[0].Level, "WARN");
  // Two slices give 30 s of monotonic time. The wall time is those 30 s plus two hours, and the
  // difference between the two is what is reported as asleep.
  EXPECT_EQ(asleep[0].Attrs, (std::map<std::string, std::string>{{"for", "retry"},
                                                                 {"planned", "5m0s"},
                                                                 {"monotonic", "30s"},
                                                                 {"wall", "2h0m30s"},
                                                                 {"ended", "elapsed"},
                                                                 {"asleep", "2h0m0s"}}));
  // The warning takes the place of the ordinary "waited" line, so one wait does not show up twice.
  EXPECT_TRUE(Logged("waited").empty());
}

TEST_F(LoopTest, AClockSetBackAnHourDoesNotStretchAWait) {
  auto r = NewRelay();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // An atomic flag lets the test watch for the end of the wait with a time limit, where a bare
  // join could block for ever.
  std::atomic<bool> done = false;
  // Starting from Stopping means that Elapsed below can only have come from Sleep.
  WaitEnd outcome = WaitEnd::Stopping;
  std::jthread waiter([&, ctx = ctx] {
    outcome = Sleep(*r, ctx, 5min, WaitFor::Retry);
    done = true;
  });
  EXPECT_EQ(time.NextTimer(), 15s);
  // After this slice the clock reads 59m45s before the start. A wait that trusted the clock alone
  // would need another hour to make that up.
  time.Fire(-1h);  // the clock was set back an hour during this slice
  // The wait still ends once its timers have run five minutes: 20 slices.
  for (int i = 1; i < 20; ++i) {
    ASSERT_EQ(time.NextTimer(), 15s) << i;
    time.Fire();
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, 5s));
  // If the wait had not ended in time, this would stop it, so that the join below can return and
  // the test fail instead of hanging.
  cancel();
  waiter.join();
  EXPECT_EQ(outcome, WaitEnd::Elapsed);
  // 20 slices of 15 s make exactly five minutes. The first one counts in full even though the
  // clock went backwards during it.
  EXPECT_EQ(time.Set(), 20);
  auto waited = Logged("waited");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].Attrs.at("monotonic"), "5m0s");
}

TEST_F(LoopTest, RunRetriesAfterAFailureAndStopsDuringAWait) {
  // The rule has no "times", so it holds for every poll of this test.
  Fail({{"endpoint", "poll"}, {"status", 503}});
  auto r = NewLongestRelay();
  auto [ctx, cancel] = base::WithCancel({});
  base::Error returned;
  std::jthread loop([&, ctx = ctx] { returned = r->Run(ctx); });
  // A wait shorter than a slice gets a single timer of its exact length.
  EXPECT_EQ(time.NextTimer(), 1s - 1ns);
  time.Fire();
  EXPECT_EQ(time.NextTimer(), 2s - 1ns);  // polled again and failed again
  // The second timer has been seen, so the cancel falls in the middle of a wait and not during a
  // poll. That is why exactly two polls are counted.
  cancel();
  loop.join();
  // Run reports a requested stop as the cancellation error, not as an empty one.
  EXPECT_TRUE(base::Is(returned, base::ErrCanceled()));
  EXPECT_EQ(r->Status().Counts.Polls, 2);

  std::vector<std::string> lines;
  // The way a wait ended is added to its message, so one list shows both the order of the lines
  // and that the first wait ran out while the second was cut off.
  for (auto& e : ring->Entries(0))
    lines.push_back(e.Message + (e.Attrs.contains("ended") ? " " + e.Attrs.at("ended") : ""));
  EXPECT_EQ(lines, (std::vector<std::string>{"relay started", "poll failed", "waited elapsed", "poll failed",
                                             "waited stopping", "relay stopped"}));
  auto started = Logged("relay started");
  EXPECT_EQ(started[0].Attrs, (std::map<std::string, std::string>{
                                  {"version", "0.2.0"}, {"instance", r->InstanceID()}, {"hostname", "test-host"}}));
}

TEST_F(LoopTest, APollWhoseNameLookupHangsEndsAtItsDeadline) {
  // The suite runs with the slow lookup preloaded (tests/support/slow_lookup.c).
  if (!gPreloaded.contains("qta_slow_lookup")) {
    GTEST_SKIP() << "needs the slow name lookup preloaded; run it through ctest";
  }
  // The slow lookup is tied to this one name.
  testsupport::EnvGuard slow("QTA_SLOW_LOOKUP_NAME", "slow-quillmere.test");
  testsupport::EnvGuard ms("QTA_SLOW_LOOKUP_MS", "20000");
  Configure("http://slow-quillmere.test:" + std::to_string(sim->Port()), testsupport::FreePort());
  auto r = NewRelay({.PollTimeout = 1s});
  // This test measures real time, because the lookup blocks in real time and the fake clock has no
  // hold over it.
  const auto start = std::chrono::steady_clock::now();
  const base::Duration wait = Once(*r);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(wait, 0s);
  // The lower bound shows that the deadline ended the poll; a lookup that simply failed would have
  // come back sooner.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);  // not the 20 s the lookup takes
  relay::Status s = r->Status();
  EXPECT_EQ(s.State, State::Degraded);
  EXPECT_THAT(s.LastError, StartsWith("Cannot reach Quillmere: "));
  EXPECT_THAT(s.LastError, HasSubstr("context deadline exceeded"));
  // A token is asked for before the poll, and not even that request arrived: the time ran out
  // while the name was still being looked up.
  EXPECT_EQ(sim->Count("token_requests"), 0);
}

TEST_F(LoopTest, UnconfiguredRunWaitsQuietlyUntilSettingsAreSaved) {
  // Update returns an error that is false when all went well, hence ASSERT_FALSE. The empty error
  // returned by the callback lets the change be saved.
  ASSERT_FALSE(store->Update([](config::Config& c) {
    c.Server.BaseURL.clear();
    return base::Error();
  }));
  auto r = NewRelay();
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread loop([&, ctx = ctx] { (void)r->Run(ctx); });
  // Once this timer is set, Run has published its status and is waiting, so the status can be read
  // without a race.
  EXPECT_EQ(time.NextTimer(), 15s);
  relay::Status s = r->Status();
  EXPECT_EQ(s.State, State::Unconfigured);
  EXPECT_EQ(s.Server.Message, "Not configured: Quillmere server URL is not set");
  EXPECT_EQ(s.Server.Hint, "Open Settings and fill in the Quillmere server URL and credentials.");
  EXPECT_FALSE(s.Server.OK);
  // Without a server address no attempt is made, so nothing is counted, unlike a poll that fails.
  EXPECT_EQ(s.Counts.Polls, 0);

  // Saving settings ends the wait, and the loop polls at once.
  Configure(sim->URL(), 9000);
  r->RefreshConfig();
  // The simulator holds this request until a poll arrives or 20 s pass, so the test need not guess
  // how soon the loop wakes. No timer was fired, so only RefreshConfig can have ended the wait.
  ASSERT_EQ(sim->Get("/sim/polls?wait_ms=20000")["polls"].size(), 1u);
  cancel();
  loop.join();
  EXPECT_TRUE(Logged("waited").empty());       // waits while unconfigured are not logged
  EXPECT_TRUE(Logged("poll failed").empty());  // nor is the poll the stop cut short
}

// A stored secret that cannot be opened is a problem to show with what to
// do, not "Connecting…" for ever; nothing is sent.
TEST_F(LoopTest, AnUnreadableSecretIsShownAsAProblemAndSendsNothing) {
  ASSERT_FALSE(store->Update([](config::Config& c) {
    // The address and client ID stay in place, so the relay counts as configured and the secret
    // alone is the problem.
    c.Server.ClientSecretSealed = "aesgcm:AAAA";
    return base::Error();
  }));
  auto r = NewRelay();
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread loop([&, ctx = ctx] { (void)r->Run(ctx); });
  // As above, the timer shows that the loop has dealt with the secret and is waiting.
  EXPECT_EQ(time.NextTimer(), 15s);
  const relay::Status s = r->Status();
  EXPECT_EQ(s.State, State::Degraded);
  EXPECT_EQ(s.Summary, "The stored client secret cannot be opened \u2014 enter it again in Settings");
  EXPECT_EQ(s.Server.Message, "The stored client secret cannot be opened.");
  EXPECT_EQ(s.Server.Hint, "Enter the client secret again and save, then test again.");
  // The check has a time even though the server was never contacted: failing to open the secret
  // counts as its result.
  EXPECT_TRUE(s.ServerCheckedAt);
  cancel();
  loop.join();
  EXPECT_EQ(sim->Count("polls"), 0);
  // The loop is stopped in its first wait, so the problem has been met once and is logged once.
  EXPECT_EQ(Logged("could not read the stored client secret").size(), 1u);
}

}  // namespace
}  // namespace relay
