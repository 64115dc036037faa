// The endpoints as the simulator receives and answers them.
#include "base/text.h"
#include "sim_fixture.h"
#include "support/env.h"

namespace quillmere_test {
namespace {

using quillmere::LastRPC;
using quillmere::LogEntry;
using quillmere::PollRequest;
using quillmere::Result;

// Drives a quillmere::Client against a running quillmere-sim and checks both sides of each
// exchange: what the client makes of the answer, and what the simulator recorded of the request. A
// test first prepares the simulator with Post or Fail, then calls the client, then reads the
// records back with Get or Count. The fixture starts a new simulator per test, so counts and
// indexes begin at zero and follow the order of the calls. The last test formats log times and
// needs no simulator.
TEST_F(SimTest, PollCarriesRequestsBothWays) {
  auto client = NewClient();
  auto idle = client->Poll(ctx, PollRequest{.InstanceID = "0123456789abcdef01234567",
                                            .Hostname = "till-1",
                                            .AgentVersion = "0.2.0",
                                            .OS = "linux",
                                            .Arch = "amd64",
                                            .State = "connecting"});
  ASSERT_TRUE(idle) << idle.error().Message();
  // An idle poll is a success without work, so callers must test RPC and Server before reading
  // through them.
  EXPECT_FALSE(idle->RPC);
  EXPECT_FALSE(idle->Server);

  // The request must be queued before the next poll, which brings it back. The body is given here
  // as plain text and reaches the client as base64 in BodyB64.
  sim->Post("/sim/rpc", {{"rpc_id", "r-7"},
                         {"body", "<ENVELOPE/>"},
                         {"content_type", "text/xml"},
                         {"headers", {{"X-Company", "A&B"}}},
                         {"deadline_ms", 5000},
                         {"max_response_bytes", 1048576}});
  // This poll also sets LastError and LastRPC, which the first one left out. The positional values
  // of LastRPC are id, outcome, status and elapsed_ms, as the recorded request shows.
  auto work = client->Poll(ctx, PollRequest{.InstanceID = "0123456789abcdef01234567",
                                            .Hostname = "till-1",
                                            .AgentVersion = "0.2.0",
                                            .OS = "linux",
                                            .Arch = "amd64",
                                            .State = "degraded",
                                            .LastError = "Cannot reach Quillmere: boom",
                                            .LastRPC = LastRPC{"r-6", "answered", 200, 12}});
  ASSERT_TRUE(work) << work.error().Message();
  ASSERT_TRUE(work->RPC);
  EXPECT_EQ(work->RPC->ID, "r-7");
  EXPECT_EQ(base::Base64Decode(work->RPC->BodyB64).value_or(""), "<ENVELOPE/>");
  EXPECT_EQ(work->RPC->ContentType, "text/xml");
  EXPECT_EQ(work->RPC->Headers, (std::map<std::string, std::string>{{"X-Company", "A&B"}}));
  EXPECT_EQ(work->RPC->DeadlineMS, 5000);
  EXPECT_EQ(work->RPC->MaxResponseBytes, 1048576);

  auto polls = sim->Get("/sim/polls")["polls"];
  // Index 0 is the idle poll and index 1 the one that brought r-7. The size is asserted so that
  // the indexing below cannot run past the end.
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1]["user_agent"], kUserAgent);
  // Comparing the dumped text rather than parsed values also pins the field names and their order.
  EXPECT_EQ(polls[1]["request"].dump(),
            R"({"instance_id":"0123456789abcdef01234567","hostname":"till-1","agent_version":"0.2.0",)"
            R"("os":"linux","arch":"amd64","state":"degraded","last_error":"Cannot reach Quillmere: boom",)"
            R"("last_rpc":{"id":"r-6","outcome":"answered","status":200,"elapsed_ms":12}})");

  // A request whose values have the wrong types fails the whole answer.
  sim->Post("/sim/rpc", {{"raw", {{"rpc_id", "r-8"}, {"deadline_ms", "soon"}}}});
  auto bad = client->Poll(ctx, PollRequest{.InstanceID = "i",
                                           .Hostname = "h",
                                           .AgentVersion = "0.2.0",
                                           .OS = "linux",
                                           .Arch = "amd64",
                                           .State = "idle"});
  ASSERT_FALSE(bad);
  // The message begins with the endpoint's path and names the bad field by its dotted path from
  // the root of the answer.
  EXPECT_EQ(bad.error().Message(),
            "/backend/tally-agent/v3/poll: response was not JSON (is the server URL correct?): "
            "json: cannot unmarshal string into field rpc.deadline_ms of type int64");
  // StatusOf gives 0 because decoding failed, not because the server refused the call. Compare the
  // 410 of the refused result further down.
  EXPECT_EQ(quillmere::StatusOf(bad.error()), 0);
}

// The override replaces the base list instead of adding to it, so --poll-hold has to be repeated.
// It takes effect because SimArgs is called from SetUp, after construction.
class OldAgentTest : public SimTest {
  std::vector<std::string> SimArgs() const override { return {"--poll-hold", "100ms", "--min-agent-version", "0.3.0"}; }
};

TEST_F(OldAgentTest, PollAnswersCarryTheServersVersionView) {
  auto client = NewClient();
  // The minimum itself is new enough: with 0.3.0 required, 0.2.0 is too old and 0.3.0 is not.
  for (auto [version, tooOld] : {std::pair{"0.2.0", true}, std::pair{"0.3.0", false}}) {
    auto answer = client->Poll(ctx, PollRequest{.InstanceID = "i",
                                                .Hostname = "h",
                                                .AgentVersion = version,
                                                .OS = "linux",
                                                .Arch = "amd64",
                                                .State = "idle"});
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_TRUE(answer->Server) << version;
    EXPECT_EQ(answer->Server->MinAgentVersion, "0.3.0");
    EXPECT_EQ(answer->Server->TooOld, tooOld) << version;
  }
}

TEST_F(SimTest, PostResultNamesTheRequestInOnePathSegment) {
  struct Case {
    const char* id;
    const char* onTheWire;
  };
  // A slash or question mark left as it is would end the segment, so "a/b c" travels as a%2Fb%20c.
  // The colon, equals sign and at sign may stand in a path segment and stay unescaped.
  const Case cases[] = {{"r-1", "r-1"}, {"a/b c", "a%2Fb%20c"}, {"x?y#z%", "x%3Fy%23z%25"}, {"k:v=1@h", "k:v=1@h"}};
  auto client = NewClient();
  for (const Case& c : cases) {
    base::Error err = client->PostResult(
        ctx, c.id,
        Result{
            .Outcome = "answered", .Status = 200, .ContentType = "text/xml", .BodyGzipB64 = "H4sI", .ElapsedMS = 42});
    EXPECT_FALSE(err) << err.Message();
  }
  // This is the fifth stored result, read back as results[4] below.
  base::Error err = client->PostResult(
      ctx, "r-9", Result{.Outcome = "not_sent", .ElapsedMS = 0, .Error = "dial tcp: connection refused"});
  EXPECT_FALSE(err) << err.Message();
  // Ids that no path segment can carry are never posted: "." and ".." would
  // become dot segments that resolve to another path.
  for (const char* id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    err = client->PostResult(ctx, id, Result{.Outcome = "answered", .Status = 200, .ElapsedMS = 1});
    EXPECT_TRUE(err);
    EXPECT_TRUE(quillmere::CheckRequestID(id));
    EXPECT_NE(err.Message().find("cannot be posted"), std::string::npos) << err.Message();
  }
  // Three dots are an ordinary name and not a dot segment, so the check returns an empty error,
  // which tests as false.
  EXPECT_FALSE(quillmere::CheckRequestID("..."));

  auto results = sim->Get("/sim/results")["results"];
  // The four cases and r-9 make five. The ids refused in the loop above must have left no record.
  ASSERT_EQ(results.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(results[i]["raw_id"], cases[i].onTheWire);
    EXPECT_EQ(results[i]["rpc_id"], cases[i].id);
  }
  EXPECT_EQ(results[0]["result"].dump(),
            R"({"outcome":"answered","status":200,"content_type":"text/xml","body_gzip_b64":"H4sI",)"
            R"("truncated":false,"elapsed_ms":42})");
  // The unset status, content type and body are left out, while truncated and elapsed_ms are
  // written even when they are false and 0.
  EXPECT_EQ(results[4]["result"].dump(),
            R"({"outcome":"not_sent","truncated":false,"elapsed_ms":0,"error":"dial tcp: connection refused"})");

  // A refused result is an error with its status.
  Fail({{"endpoint", "result"}, {"status", 410}, {"body", {{"error", "already settled"}}}, {"times", 1}});
  err = client->PostResult(ctx, "r-10", Result{.Outcome = "answered", .Status = 200, .ElapsedMS = 1});
  EXPECT_EQ(err.Message(), "/backend/tally-agent/v3/rpc/r-10: HTTP 410: already settled");
  EXPECT_EQ(quillmere::StatusOf(err), 410);
}

TEST_F(SimTest, AnyTwoHundredAnswerIsSuccessWhenOnlyTheStatusCounts) {
  // A result or a log batch answered 2xx is taken, whatever the body says.
  struct Case {
    Json answer;
    int accepted;  // what ShipLogs reads from it
  };
  // An absent, empty, non-JSON or wrongly typed body counts as 0 accepted; the last case alone
  // holds a usable number. Poll is stricter: there a wrong type fails the call.
  const Case cases[] = {
      {{{"status", 204}}, 0},
      {{{"status", 200}, {"body", ""}}, 0},
      {{{"status", 200}, {"body", "ok"}}, 0},
      {{{"status", 201}, {"body", {{"accepted", "many"}}}}, 0},
      {{{"status", 200}, {"body", {{"success", true}, {"accepted", 3}}}}, 3},
  };
  auto client = NewClient();
  const std::vector<LogEntry> entries = {{"2026-03-01T09:15:02.5Z", "INFO", "line", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // Each case makes one PostResult and one ShipLogs call, so it needs one single-use rule per
    // endpoint. A rule left over would answer a call of the next case.
    for (const char* endpoint : {"result", "logs"}) {
      Json rule = c.answer;
      rule["endpoint"] = endpoint;
      // With record set, the simulator also stores the request that the rule answers. The counts
      // of results and log batches at the end depend on it.
      rule["record"] = true;
      rule["times"] = 1;
      Fail(rule);
    }
    EXPECT_FALSE(client->PostResult(ctx, "r", Result{.Outcome = "answered", .Status = 200, .ElapsedMS = 1}));
    auto shipped = client->ShipLogs(ctx, entries);
    ASSERT_TRUE(shipped) << shipped.error().Message();
    EXPECT_EQ(*shipped, c.accepted);
  }
  EXPECT_EQ(sim->Count("results"), static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(sim->Count("log_batches"), static_cast<int64_t>(std::size(cases)));
  // Two rules are used up per case, so five cases make ten faults.
  EXPECT_EQ(sim->Count("faults"), static_cast<int64_t>(2 * std::size(cases)));
}

TEST_F(SimTest, ShipLogsSendsAtMost500EntriesAndNothingForNone) {
  auto client = NewClient();
  auto none = client->ShipLogs(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // An empty list returns 0 before the client even signs in, so no token was requested.
  EXPECT_EQ(sim->Count("token_requests"), 0);

  std::vector<LogEntry> entries;
  for (int i = 0; i < 501; i++) {
    entries.push_back({"2026-03-01T09:15:02.5Z", "INFO", "line " + std::to_string(i), {{"n", std::to_string(i)}}});
  }
  // Entry 0 loses its attributes to show that an empty map leaves out the attrs field altogether.
  entries[0].Attrs.clear();
  auto accepted = client->ShipLogs(ctx, entries);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // The caller learns from the count how far it got: 500 of 501 were taken. The rest is not sent
  // as a second batch, as the single batch below confirms.
  EXPECT_EQ(*accepted, 500);

  auto batches = sim->Get("/sim/logs")["batches"];
  ASSERT_EQ(batches.size(), 1u);
  auto sent = batches[0]["entries"];
  ASSERT_EQ(sent.size(), 500u);
  EXPECT_EQ(sent[0].dump(), R"({"time":"2026-03-01T09:15:02.5Z","level":"INFO","message":"line 0"})");
  EXPECT_EQ(sent[499].dump(),
            R"({"time":"2026-03-01T09:15:02.5Z","level":"INFO","message":"line 499","attrs":{"n":"499"}})");
}

TEST(FormatLogTime, WritesUTCWithTheShortestFraction) {
  using namespace std::chrono;
  // The computer's zone plays no part.
  testsupport::ZoneGuard zone("IST-5:30");
  // sys_days counts in UTC. A formatter that used the zone set above, five and a half hours ahead,
  // would write 14:30 instead of 09:00.
  base::Time nine = sys_days{2026y / March / 1} + 9h;
  EXPECT_EQ(quillmere::FormatLogTime(nine), "2026-03-01T09:00:00Z");
  // Trailing zeros of the fraction are dropped, so 500 ms becomes .5 and 120 ms becomes .12. A
  // whole second has neither digits nor a point, and nanoseconds keep all nine digits.
  EXPECT_EQ(quillmere::FormatLogTime(nine + 15min + 2s + 500ms), "2026-03-01T09:15:02.5Z");
  EXPECT_EQ(quillmere::FormatLogTime(nine + 123456789ns), "2026-03-01T09:00:00.123456789Z");
  EXPECT_EQ(quillmere::FormatLogTime(nine + 120ms), "2026-03-01T09:00:00.12Z");
}

}  // namespace
}  // namespace quillmere_test
