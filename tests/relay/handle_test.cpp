// A relayed request through tally-sim and back to quillmere-sim: what Tally
// receives, the result, the status and the delivery's retries and endings.
#include <gmock/gmock.h>

#include "base/file.h"
#include "base/sys.h"
#include "base/text.h"
#include "fixture.h"
#include "relay/internal.h"
#include "support/slow_uplink.h"

using testing::HasSubstr;
using testing::StartsWith;

namespace relay {
namespace {

TEST(Gzip, OneStreamWithoutNameOrTimeThatGivesTheBodyBack) {
  std::string random = base::RandomBytes(1 << 20).value();
  std::string xml;
  for (int i = 0; xml.size() < (3 << 20); ++i) xml += "<LEDGER><NAME>L" + std::to_string(i) + "</NAME></LEDGER>\r\n";
  for (const std::string& body : {std::string("a"), std::string("\0\xff", 2), random, xml}) {
    std::string packed = base::Base64Decode(gzipB64(body)).value();
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // gzip, deflate, no flags
    EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));                // no modification time
    EXPECT_EQ(Gunzip(packed), body);
  }
  EXPECT_LT(base::Base64Decode(gzipB64(xml)).value().size(), xml.size() / 5);
}

TEST(Deadline, OutOfRangeMeansAMinute) {
  EXPECT_EQ(tallyDeadline(0), 60s);
  EXPECT_EQ(tallyDeadline(-5), 60s);
  EXPECT_EQ(tallyDeadline(600001), 60s);
  EXPECT_EQ(tallyDeadline(int64_t{1} << 40), 60s);
  EXPECT_EQ(tallyDeadline(600000), 10min);
  EXPECT_EQ(tallyDeadline(1500), 1500ms);
  EXPECT_EQ(tallyDeadline(1), 1ms);
}

class HandleTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    sim = testsupport::QuillmereSim::Start({"--poll-hold", "50ms"});
    ASSERT_TRUE(sim);
  }

  // Tally for this test, and the settings pointing at it.
  void StartTally(std::vector<std::string> args) {
    tally = testsupport::TallySim::Start(std::move(args));
    ASSERT_TRUE(tally);
    Configure(sim->URL(), tally->Port());
  }

  void Fail(const Json& rule) { ASSERT_TRUE(sim->Post("/sim/fail", rule).is_object()); }

  // Every result the simulator took for id.
  Json Results(const std::string& id) { return sim->Get("/sim/results?rpc_id=" + id)["results"]; }

  std::unique_ptr<testsupport::QuillmereSim> sim;
  std::unique_ptr<testsupport::TallySim> tally;
};

// A save answered while a poll is open is in force for the request that
// poll brings: it goes to the Tally just saved, and its result to the server
// that sent it. A request that was already at the old Tally when the save
// came is counted and labelled with that Tally, but says nothing of the new
// one.
TEST_F(HandleTest, ASaveMadeWhileAPollIsOpenIsInForceForTheRequestItBrings) {
  auto held = testsupport::QuillmereSim::Start({"--poll-hold", "20s"});
  ASSERT_TRUE(held);
  auto oldTally = testsupport::TallySim::Start({"--echo", "--delay", "600"});
  auto newTally = testsupport::TallySim::Start({"--echo"});
  ASSERT_TRUE(oldTally && newTally);
  Configure(held->URL(), oldTally->Port());
  auto r = NewRelay();
  const auto tallyPort = [&](int port) {
    ASSERT_FALSE(store->Update([&](config::Config& c) {
      c.Tally.Port = port;
      return base::Error();
    }));
  };

  std::jthread poll([&] { (void)Once(*r); });
  ASSERT_GE(held->Get("/sim/polls?wait_ms=10000&min=1")["polls"].size(), 1u);
  tallyPort(newTally->Port());
  held->Post("/sim/rpc", {{"rpc_id", "after-save"}, {"body", "<new/>"}, {"deadline_ms", 5000}});
  poll.join();
  EXPECT_TRUE(oldTally->Requests().empty());
  ASSERT_EQ(newTally->Requests().size(), 1u);
  EXPECT_EQ(held->Get("/sim/results?rpc_id=after-save")["results"].size(), 1u);
  relay::Status s = r->Status();
  ASSERT_TRUE(s.LastRPC);
  EXPECT_EQ(s.LastRPC->Tally, "127.0.0.1:" + std::to_string(newTally->Port()));
  EXPECT_TRUE(s.Tally.OK);

  // At the old Tally (slow) when the new one is saved: the new settings'
  // view of Tally stays as it was.
  tallyPort(oldTally->Port());
  const relay::TallySeen before = r->Status().Tally;
  std::jthread save([&] {
    while (oldTally->Requests().empty()) std::this_thread::sleep_for(10ms);
    tallyPort(newTally->Port());
  });
  Handle(*r, quillmere::RPC{.ID = "before-save", .BodyB64 = base::Base64Encode("<old/>"), .DeadlineMS = 5000});
  save.join();
  s = r->Status();
  ASSERT_TRUE(s.LastRPC);
  EXPECT_EQ(s.LastRPC->ID, "before-save");
  EXPECT_EQ(s.LastRPC->Tally, "127.0.0.1:" + std::to_string(oldTally->Port()));
  EXPECT_EQ(s.Counts.Answered, 2);
  EXPECT_EQ(s.Tally.Message, before.Message);
  EXPECT_THAT(base::json::Encode(*s.LastRPC),
              HasSubstr("\"tally\":\"127.0.0.1:" + std::to_string(oldTally->Port()) + "\""));
}

TEST_F(HandleTest, CarriesTheRequestAndRecordsTheOutcome) {
  StartTally({"--echo"});
  auto r = NewRelay();
  const std::string body = "<ENVELOPE>\xe2\x82\xb9 ledger</ENVELOPE>";
  Handle(*r, quillmere::RPC{.ID = "r/1",
                            .BodyB64 = base::Base64Encode(body),
                            .ContentType = "text/xml;charset=utf-8",
                            .Headers = {{"x-trace", "7"}, {"Host", "evil.example"}, {"Content-Type", "text/plain"}},
                            .DeadlineMS = 5000});

  auto seen = tally->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/xml;charset=utf-8");
  EXPECT_EQ(seen[0].Count("Content-Type"), 1u);
  EXPECT_EQ(seen[0].Header("X-Trace"), "7");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(tally->Port()));

  Json results = Results("r/1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["raw_id"], "r%2F1");
  Json result = results[0]["result"];
  EXPECT_EQ(result["outcome"], "answered");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ(base::Base64Decode(results[0]["body_b64"].get<std::string>()).value(), body);

  relay::Status s = r->Status();
  EXPECT_EQ(s.State, State::Idle);  // back from Syncing
  ASSERT_TRUE(s.LastRPC);
  EXPECT_EQ(s.LastRPC->ID, "r/1");
  EXPECT_EQ(s.LastRPC->Outcome, tally::Outcome::Answered);
  EXPECT_EQ(s.LastRPC->Status, 200);
  EXPECT_EQ(s.LastRPC->At, time.Now());
  EXPECT_EQ(s.LastRPC->ElapsedMS, result["elapsed_ms"]);
  EXPECT_EQ(s.Counts.Answered, 1);
  EXPECT_TRUE(s.Tally.OK);
  EXPECT_EQ(s.Tally.Message, "Tally answered in " + std::to_string(s.LastRPC->ElapsedMS) + " ms");

  auto relayed = Logged("relayed a request");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].Attrs, (std::map<std::string, std::string>{{"rpc", "r/1"},
                                                                  {"outcome", "answered"},
                                                                  {"status", "200"},
                                                                  {"ms", std::to_string(s.LastRPC->ElapsedMS)},
                                                                  {"bytes", std::to_string(body.size())},
                                                                  {"truncated", "false"},
                                                                  {"error", ""}}));

  // The next polls carry the request's summary; a successful poll then
  // shows it in the summary line.
  EXPECT_EQ(Once(*r), 0s);
  EXPECT_EQ(Once(*r), 0s);
  Json polls = sim->Get("/sim/polls")["polls"];
  ASSERT_EQ(polls.size(), 2u);
  for (const Json& p : polls) {
    EXPECT_EQ(p["request"]["last_rpc"],
              (Json{{"id", "r/1"}, {"outcome", "answered"}, {"status", 200}, {"elapsed_ms", s.LastRPC->ElapsedMS}}));
  }
  EXPECT_EQ(r->Status().Summary, "Connected \u2014 last request " + base::FormatClock(time.Now()));
}

// A request whose result no path could carry is never taken to Tally: the
// work would be done for nobody. The operator hears of it.
TEST_F(HandleTest, ARequestWhoseResultCannotBePostedNeverReachesTally) {
  StartTally({"--echo"});
  auto r = NewRelay();
  for (const char* id : {"", ".", ".."}) {
    Handle(*r, quillmere::RPC{.ID = id, .BodyB64 = base::Base64Encode("<x/>"), .DeadlineMS = 5000});
  }
  EXPECT_TRUE(tally->Requests().empty());
  EXPECT_EQ(sim->Count("results"), 0);
  auto skipped = Logged("skipped a request whose result could not be posted");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[1].Level, "WARN");
  EXPECT_EQ(skipped[1].Attrs.at("rpc"), ".");
  EXPECT_EQ(r->Status().Counts.Answered + r->Status().Counts.NotSent + r->Status().Counts.Unknown, 0);

  // "..." is an id like any other.
  Handle(*r, quillmere::RPC{.ID = "...", .BodyB64 = base::Base64Encode("<x/>"), .DeadlineMS = 5000});
  EXPECT_EQ(tally->Requests().size(), 1u);
  EXPECT_EQ(Results("...").size(), 1u);
}

TEST_F(HandleTest, ALargeAnswerCrossesCompressedOnTheWay) {
  StartTally({"--answer-size", "3000001", "--encoding", "utf8"});
  auto r = NewRelay();
  Handle(*r, quillmere::RPC{.ID = "big", .BodyB64 = base::Base64Encode("<x/>"), .DeadlineMS = 20000});
  Json results = Results("big");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["outcome"], "answered");
  EXPECT_FALSE(results[0]["result"].contains("error"));
  ASSERT_TRUE(results[0].contains("body_b64")) << results[0].dump().substr(0, 500);
  const std::string body = base::Base64Decode(results[0]["body_b64"].get<std::string>()).value();
  EXPECT_EQ(body.size(), 3000001u);
  EXPECT_TRUE(body.starts_with("<ENVELOPE>"));
  EXPECT_TRUE(body.ends_with("</ENVELOPE>\r\n"));
  auto relayed = Logged("relayed a request");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].Attrs.at("bytes"), "3000001");
}

// An answer that does not compress (attachments, a large export) on a slow
// office uplink: 300 KiB at 128 KiB/s take some 3 s to post, three times
// the stall period. The result arrives whole in one attempt, and the
// status says it was delivered.
TEST_F(HandleTest, ALargeResultOnASlowUplinkArrivesInOneAttempt) {
  const std::string answer = base::RandomBytes(300 * 1024).value();
  ASSERT_FALSE(base::WriteFile(tmp / "answer.bin", answer, 0600));
  StartTally({"--answer-file", tmp / "answer.bin", "--encoding", "utf8"});
  testsupport::SlowUplink uplink(sim->Port(), 128 * 1024);
  Configure(uplink.URL(), tally->Port());
  auto r = NewRelay({.ResultBudget = 1s});
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread handling([&] {
    Handle(*r, quillmere::RPC{.ID = "big", .BodyB64 = base::Base64Encode("<x/>"), .DeadlineMS = 20000}, ctx);
  });
  // Until the delivery is over, or a second attempt is planned.
  const auto delivering = [&] {
    auto last = r->Status().LastRPC;
    return !last || last->Delivery == Delivery::Delivering;
  };
  for (int i = 0; i < 600 && delivering() && time.Set() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(time.Set(), 0) << "a second attempt was planned";
  cancel();
  handling.join();
  Json results = Results("big");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(base::Base64Decode(results[0]["body_b64"].get<std::string>()).value(), answer);
  EXPECT_GT(uplink.Carried(), static_cast<int64_t>(answer.size()));
  ASSERT_TRUE(r->Status().LastRPC);
  EXPECT_EQ(r->Status().LastRPC->Delivery, Delivery::Delivered);
  EXPECT_TRUE(Logged("giving up delivering a result").empty());
}

// A result given up is no success: the status says what became of it and
// the summary is not the all-clear, and the log warns with its size. When
// an attempt went out whole (the server may have it), it says so instead of
// claiming that the result was lost.
TEST_F(HandleTest, AResultGivenUpShowsInTheStatusAndTheLog) {
  struct Case {
    const char* name;
    std::string request;  // Tally echoes it: the answer
    bool stallUplink;     // the result's upload stops moving
    Json rule;            // else: the server takes the whole result and never answers
    Delivery want;
    const char* line;
    const char* summary;
  };
  // 6 MiB that do not compress: more than the kernel's socket buffers on
  // the way take in before the stop shows.
  const Case cases[] = {
      {"stalled uplink", base::RandomBytes(6 << 20).value(), true, nullptr, Delivery::NotDelivered,
       "giving up delivering a result", "did not reach Quillmere"},
      {"no answer", "<x/>", false, Json{{"endpoint", "result"}, {"delay_ms", 60000}}, Delivery::Unconfirmed,
       "could not confirm that the server took a result", "Quillmere did not confirm the result"},
  };
  StartTally({"--echo"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim->Post("/sim/reset").is_object());
    CaptureLogs();
    testsupport::SlowUplink uplink(sim->Port(), 1 << 30);
    Configure(uplink.URL(), tally->Port());
    auto r = NewRelay({.ResultBudget = 300ms});
    ASSERT_TRUE(r->ServerClient().value()->Token(base::Context()));  // signed in while the uplink works
    if (c.stallUplink) uplink.Carry(false);
    if (!c.rule.is_null()) Fail(c.rule);
    std::jthread handling([&] {
      Handle(*r, quillmere::RPC{.ID = "lost", .BodyB64 = base::Base64Encode(c.request), .DeadlineMS = 5000});
    });
    // The first attempt fails; the retry comes after the delivery budget
    // (for 8 MiB some 35 minutes at the slowest acceptable uplink).
    ASSERT_TRUE(time.NextTimer());
    time.Fire(2h);
    handling.join();
    time.Drop();

    const relay::Status s = r->Status();
    ASSERT_TRUE(s.LastRPC);
    EXPECT_EQ(s.LastRPC->Outcome, tally::Outcome::Answered);
    EXPECT_EQ(s.LastRPC->Delivery, c.want);
    EXPECT_THAT(s.Summary, testing::HasSubstr(c.summary));
    auto warned = Logged(c.line);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Level, "WARN");
    EXPECT_EQ(warned[0].Attrs.at("attempts"), "2");
    EXPECT_GT(std::stoll(warned[0].Attrs.at("bytes")), static_cast<int64_t>(c.request.size()));
    EXPECT_EQ(Results("lost").size(), 0u);
  }
}

TEST_F(HandleTest, AStopJustBeforeTheTallyCallSaysTheAgentWasStopping) {
  StartTally({"--echo"});
  auto r = NewRelay();
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  Handle(*r, quillmere::RPC{.ID = "stopping", .BodyB64 = base::Base64Encode("<x/>"), .DeadlineMS = 5000}, ctx);
  EXPECT_TRUE(tally->Requests().empty());
  Json results = Results("stopping");
  ASSERT_EQ(results.size(), 1u);  // the one last attempt of a stopping agent
  Json result = results[0]["result"];
  EXPECT_EQ(result["outcome"], "not_sent");
  EXPECT_EQ(result["error"], "the agent was stopping: context canceled");
  EXPECT_FALSE(result.contains("status"));
  EXPECT_EQ(r->Status().Tally.Message, "Could not reach Tally: the agent was stopping: context canceled");
}

TEST_F(HandleTest, ABodyThatIsNotBase64NeverReachesTally) {
  StartTally({});
  auto r = NewRelay();
  Handle(*r, quillmere::RPC{.ID = "bad", .BodyB64 = "not base64!", .DeadlineMS = 5000});
  EXPECT_TRUE(tally->Requests().empty());
  Json result = Results("bad").at(0)["result"];
  EXPECT_EQ(result["outcome"], "not_sent");
  EXPECT_FALSE(result.contains("status"));
  EXPECT_FALSE(result.contains("body_gzip_b64"));
  EXPECT_EQ(result["elapsed_ms"], 0);
  std::string error = result["error"];
  EXPECT_THAT(error, StartsWith("the server's request body is not valid base64: illegal base64 data at input byte "));
  relay::Status s = r->Status();
  EXPECT_EQ(s.Counts.NotSent, 1);
  EXPECT_EQ(s.Tally.Message, "Could not reach Tally: " + error);
  EXPECT_EQ(s.LastRPC->Error, error);
}

TEST_F(HandleTest, OutcomesWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> tallyArgs;  // empty: nothing listens
    tally::Outcome outcome;
  };
  const Case cases[] = {
      {"refused", {}, tally::Outcome::NotSent},
      {"hangs", {"--hang"}, tally::Outcome::Unknown},
      {"closes mid-answer", {"--close-mid-answer"}, tally::Outcome::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tallyArgs.empty()) {
      Configure(sim->URL(), testsupport::FreePort());
    } else {
      StartTally(c.tallyArgs);
    }
    CaptureLogs();
    auto r = NewRelay();
    Handle(*r, quillmere::RPC{.ID = c.name, .BodyB64 = base::Base64Encode("<ENVELOPE/>"), .DeadlineMS = 300});
    Json result = Results(c.name).at(0)["result"];
    EXPECT_EQ(result["outcome"], tally::OutcomeText(c.outcome));
    EXPECT_FALSE(result.contains("status"));
    EXPECT_FALSE(result.contains("body_gzip_b64"));
    relay::Status s = r->Status();
    EXPECT_EQ(result["error"], s.LastRPC->Error);
    EXPECT_FALSE(s.Tally.OK);
    EXPECT_FALSE(s.Tally.Hint.empty());
    EXPECT_EQ(c.outcome == tally::Outcome::NotSent ? s.Counts.NotSent : s.Counts.Unknown, 1);
    // A problem wherever problems are listed, and the worse side shows in
    // the summary until Tally answers again.
    auto relayed = Logged("relayed a request");
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].Level, "WARN");
    EXPECT_EQ(s.TallyDownSince, s.LastRPC->At);
    s.State = relay::State::Idle;
    EXPECT_THAT(relay::summarize(s), StartsWith("Connected to Quillmere \u2014 Tally not answering since "));
    Handle(*r, quillmere::RPC{
                   .ID = std::string(c.name) + "-2", .BodyB64 = base::Base64Encode("<ENVELOPE/>"), .DeadlineMS = 300});
    EXPECT_EQ(r->Status().TallyDownSince, s.TallyDownSince) << "dated by the first miss";
    r->TallyChecked(tally::New("127.0.0.1", 9, tally::ParseEncoding(""), 1s, ""),
                    tally::Health{.Companies = std::vector<tally::Company>{}});
    EXPECT_TRUE(r->Status().TallyDownSince) << "a test of other settings' Tally";
    r->TallyChecked(r->TallyClient(), tally::Health{.Companies = std::vector<tally::Company>{}});
    EXPECT_FALSE(r->Status().TallyDownSince) << "a test that Tally answered";
  }
  // An answer, whatever its status, is Tally answering: no warning.
  StartTally({"--echo"});
  CaptureLogs();
  auto r = NewRelay();
  r->TallyChecked(r->TallyClient(), tally::Health{});
  ASSERT_TRUE(r->Status().TallyDownSince) << "a test that Tally did not answer";
  Handle(*r, quillmere::RPC{.ID = "answered", .BodyB64 = base::Base64Encode("<ENVELOPE/>"), .DeadlineMS = 3000});
  EXPECT_FALSE(r->Status().TallyDownSince);
  EXPECT_EQ(Logged("relayed a request").at(0).Level, "INFO");
}

TEST_F(HandleTest, AnAnswerLongerThanTheLimitIsDropped) {
  StartTally({"--answer-size", "150", "--encoding", "utf8"});
  auto r = NewRelay();
  Handle(*r, quillmere::RPC{
                 .ID = "big", .BodyB64 = base::Base64Encode("<x/>"), .DeadlineMS = 5000, .MaxResponseBytes = 100});
  Json result = Results("big").at(0)["result"];
  EXPECT_EQ(result["outcome"], "answered");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_FALSE(result.contains("body_gzip_b64"));
  EXPECT_EQ(Logged("relayed a request").at(0).Attrs.at("bytes"), "0");
}

// deliver, driven by the fake timers.
class DeliverTest : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    Configure(sim->URL(), 9000);
    r = NewRelay();
  }

  // Delivers a small result for id on a thread of its own.
  std::jthread Start(const std::string& id, const base::Context& ctx = {}) {
    return std::jthread([this, id, ctx] {
      Deliver(*r, ctx, id, 1s, quillmere::Result{.Outcome = "answered", .Status = 200, .ElapsedMS = 3});
    });
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& e : ring->Entries(0)) out.push_back(e.Level + " " + e.Message);
    return out;
  }

  std::shared_ptr<Relay> r;
};

TEST_F(DeliverTest, PassingFailuresAreRetriedWithGrowingWaits) {
  Fail({{"endpoint", "result"}, {"status", 503}, {"times", 3}});
  std::jthread delivering = Start("r-503");
  std::vector<base::Duration> waits;
  for (base::Duration window : {500ms, 1000ms, 2000ms}) {
    auto wait = time.NextTimer();
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait, 50ms);  // a tenth of the first window is the shortest wait, whatever the window
    EXPECT_LT(*wait, window);
    waits.push_back(*wait);
    time.Fire();
  }
  delivering.join();
  EXPECT_EQ(sim->Count("faults"), 3);
  EXPECT_EQ(Results("r-503").size(), 1u);
  EXPECT_EQ(Lines(), std::vector<std::string>(3, "INFO could not deliver a result; retrying"));
  auto retrying = Logged("could not deliver a result; retrying");
  for (size_t i = 0; i < retrying.size(); ++i) {
    EXPECT_EQ(retrying[i].Attrs.at("rpc"), "r-503");
    EXPECT_EQ(retrying[i].Attrs.at("error"), "/backend/tally-agent/v3/rpc/r-503: HTTP 503");
    EXPECT_EQ(retrying[i].Attrs.at("retry_in"), base::FormatDuration(base::Round(waits[i], 1ms)));
  }
}

TEST_F(DeliverTest, RefusalsEndDeliveryAtOnce) {
  struct Case {
    int status;
    int posts;  // a 401 is tried once more with a new token
    std::string line;
  };
  const Case cases[] = {
      {410, 1, "WARN the server had already settled this request"},
      {400, 1, "WARN the server refused the result"},
      {404, 1, "WARN the server refused the result"},
      {429, 1, "WARN the server refused the result"},
      {401, 2, "WARN the server refused the result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(sim->Post("/sim/reset").is_object());
    CaptureLogs();
    Fail({{"endpoint", "result"}, {"status", c.status}});
    Start("r");  // joined at once
    EXPECT_EQ(sim->Count("faults"), c.posts);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    auto logged = ring->Entries(0).at(0);
    EXPECT_EQ(logged.Attrs.at("rpc"), "r");
    EXPECT_EQ(logged.Attrs.contains("error"), c.status != 410);
    EXPECT_EQ(time.Set(), 0);
  }
}

TEST_F(DeliverTest, GivesUpAMinuteAfterTheTallyDeadline) {
  Fail({{"endpoint", "result"}, {"status", 503}});
  std::jthread delivering = Start("late");
  ASSERT_TRUE(time.NextTimer());
  time.Fire(59s);  // the give-up time (1 s + 60 s) has not passed yet
  ASSERT_TRUE(time.NextTimer());
  time.Fire(2s);
  delivering.join();
  EXPECT_EQ(sim->Count("faults"), 3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"INFO could not deliver a result; retrying",
                                               "INFO could not deliver a result; retrying",
                                               "WARN giving up delivering a result"}));
}

// A wall clock set back while the server keeps failing must not keep a
// result retrying past its budget (and the loop from polling): the time
// the waits took counts as well.
TEST_F(DeliverTest, AClockSetBackDoesNotStretchTheBudget) {
  Fail({{"endpoint", "result"}, {"status", 503}});
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread delivering = Start("late", ctx);
  base::Duration waited{0};
  while (waited <= 61s) {  // the budget: the 1 s deadline and a minute
    auto wait = time.NextTimer();
    ASSERT_TRUE(wait);
    waited += *wait;
    time.Fire(-1h - *wait);  // the wall clock goes back an hour during each wait
  }
  const std::string gaveUp = "WARN giving up delivering a result";
  for (int i = 0; i < 1000 && (Lines().empty() || Lines().back() != gaveUp); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Lines().back(), gaveUp);
  EXPECT_EQ(time.Set(), static_cast<int>(Lines().size()) - 1) << "no wait after giving up";
  cancel();
  delivering.join();
}

TEST_F(DeliverTest, AStoppingAgentGivesAResultOneLastAttempt) {
  Fail({{"endpoint", "result"}, {"status", 503}});
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread delivering = Start("stop", ctx);
  ASSERT_TRUE(time.NextTimer());
  cancel();  // during the wait
  delivering.join();
  EXPECT_EQ(sim->Count("faults"), 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"INFO could not deliver a result; retrying",
                                               "WARN giving up delivering a result"}));
}

TEST_F(DeliverTest, AnAttemptCutShortByTheStopIsNotTheLastOne) {
  // The first post hangs on the server until the agent stops; the last
  // attempt then goes through.
  Fail({{"endpoint", "result"}, {"delay_ms", 20000}, {"times", 1}});
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread delivering = Start("cut", ctx);
  for (int i = 0; i < 2000 && sim->Count("faults") < 1; ++i) std::this_thread::sleep_for(5ms);
  cancel();
  delivering.join();
  EXPECT_EQ(Results("cut").size(), 1u);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace relay
