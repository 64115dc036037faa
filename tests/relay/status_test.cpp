/*
 * Checks how a relay status is turned into what people and programs read: the one-line summary,
 * the verdict on a Tally call, the word for each state and the JSON form. Most tests start from a
 * bare status with a state, a version and an instance id, set a few more fields and compare the
 * exact text. Holder ties the parts together, since it derives the summary afresh from the other
 * fields on each update. Tests whose text could depend on local time pin the time zone first.
 */
#include "relay/status.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "relay/internal.h"
#include "support/env.h"
#include "tally/client.h"

using namespace std::chrono_literals;

namespace {

// The base value used below, 1772355600, is 2026-03-01T09:00:00Z, as the JSON test spells out.
base::Time at(int64_t unixSeconds) { return base::Time(std::chrono::seconds(unixSeconds)); }

relay::Status status(relay::State state) {
  relay::Status s;
  s.State = state;
  s.Version = "0.2.0";
  s.InstanceID = "00112233445566778899aabb";
  return s;
}

TEST(Summary, FirstMatchingRuleWins) {
  // POSIX zone strings count westward, so -5:30 lies east of UTC. The request time is 09:00:00Z
  // plus 3789 s, or 10:03:09Z, which is 15:33:09 local.
  testsupport::ZoneGuard zone("XYZ-5:30");
  relay::RPCView last{"r1", tally::Outcome::Answered, 200,
                      12,   at(1772355600 + 3789),    ""};  // 09:00Z+1h03m09s → 15:33:09 local
  struct Case {
    relay::State state;
    std::string lastError, upgrade;
    bool withLastRPC;
    std::string want;
  };
  // The rows follow the precedence. A required upgrade hides even a Degraded error, but being
  // unconfigured hides the upgrade. Degraded shows its last error, or a general sentence when
  // there is none, and Idle names a time only once there has been a request.
  const Case cases[] = {
      {relay::State::Idle, "", "0.3.0", false, "Quillmere needs agent 0.3.0 or newer \u2014 run the latest installer"},
      {relay::State::Degraded, "boom", "0.3.0", false,
       "Quillmere needs agent 0.3.0 or newer \u2014 run the latest installer"},
      {relay::State::Unconfigured, "", "0.3.0", false, "Not configured yet \u2014 open Settings"},
      {relay::State::Syncing, "", "", false, "Working in Tally\u2026"},
      {relay::State::Degraded, "Cannot reach Quillmere: refused", "", false, "Cannot reach Quillmere: refused"},
      {relay::State::Degraded, "", "", false, "Cannot reach Quillmere"},
      {relay::State::Connecting, "", "", false, "Connecting to Quillmere\u2026"},
      {relay::State::Idle, "", "", false, "Connected \u2014 waiting for Quillmere"},
      {relay::State::Idle, "", "", true, "Connected \u2014 last request 15:33:09"},
  };
  for (const Case& c : cases) {
    relay::Status s = status(c.state);
    s.LastError = c.lastError;
    s.UpgradeRequired = c.upgrade;
    if (c.withLastRPC) s.LastRPC = last;
    EXPECT_EQ(relay::summarize(s), c.want) << relay::StateText(c.state);
  }
}

TEST(Holder, RecomputesTheSummaryWithEveryUpdate) {
  relay::Holder h(status(relay::State::Connecting));
  EXPECT_EQ(h.Get().Summary, "Connecting to Quillmere\u2026");
  // The callback sets only the state and the error. The new summary must come from Holder, as did
  // the first one, because status() leaves Summary empty.
  h.Update([](relay::Status& s) {
    s.State = relay::State::Degraded;
    s.LastError = "Cannot reach Quillmere: x";
  });
  EXPECT_EQ(h.Get().Summary, "Cannot reach Quillmere: x");
}

TEST(TallySeen, OneRowPerOutcome) {
  base::Error refused = base::New("could not connect");
  // The time is given in whole milliseconds and not rounded to seconds: 1499 ms stays 1499 ms.
  EXPECT_EQ(relay::tallySeen({.Outcome = tally::Outcome::Answered, .Status = 200, .Elapsed = 1499ms}).Message,
            "Tally answered in 1499 ms");
  EXPECT_TRUE(relay::tallySeen({.Outcome = tally::Outcome::Answered, .Status = 200, .Elapsed = 1ms}).OK);
  // An HTTP 500 is still an answer, so the outcome stays Answered while OK turns false and the
  // message names the status instead of the time.
  relay::TallySeen s500 = relay::tallySeen({.Outcome = tally::Outcome::Answered, .Status = 500, .Elapsed = 1ms});
  EXPECT_FALSE(s500.OK);
  EXPECT_EQ(s500.Message, "Tally answered HTTP 500");
  // Without an error to quote, the message falls back to "no answer".
  EXPECT_EQ(relay::tallySeen({.Outcome = tally::Outcome::NotSent}).Message, "Could not reach Tally: no answer");
  EXPECT_EQ(relay::tallySeen({.Outcome = tally::Outcome::NotSent, .Err = refused}).Message,
            "Could not reach Tally: could not connect");
  EXPECT_EQ(relay::tallySeen({.Outcome = tally::Outcome::Unknown, .Err = refused}).Message,
            "Tally did not finish answering: could not connect");
  // The hint of a classified Tally error is found through wrapping.
  base::Error classified = base::Wrap(tally::Error{tally::Kind::Timeout, "slow", "wait less", {}}.Make(), "ctx");
  relay::TallySeen timedOut = relay::tallySeen({.Outcome = tally::Outcome::Unknown, .Err = classified});
  // The message keeps the wrapping prefix and ends with the hint on a line of its own; Hint holds
  // the same text separately.
  EXPECT_EQ(timedOut.Message, "Tally did not finish answering: ctx: slow\nwait less");
  EXPECT_EQ(timedOut.Hint, "wait less");
}

TEST(State, EachStateHasOneWordAndReadsBackFromIt) {
  const std::pair<relay::State, std::string_view> words[] = {
      {relay::State::Unconfigured, "unconfigured"},
      {relay::State::Connecting, "connecting"},
      {relay::State::Idle, "idle"},
      {relay::State::Syncing, "syncing"},
      {relay::State::Degraded, "degraded"},
  };
  for (const auto& [state, word] : words) {
    EXPECT_EQ(relay::StateText(state), word);
    EXPECT_EQ(relay::ParseState(word), state) << word;
  }
  // Reading back is exact: other case, a trailing space, an unknown word or an empty string gives
  // no state, not a default one.
  for (std::string_view other : {"", "IDLE", "paused", "idle "}) EXPECT_EQ(relay::ParseState(other), std::nullopt);
}

TEST(StatusJSON, LeavesOutWhatIsAbsentAndKeepsCountsAndTallyOK) {
  testsupport::ZoneGuard zone("UTC0");
  relay::Status s = status(relay::State::Connecting);
  s.Summary = relay::summarize(s);
  // Comparing the whole text pins the field order too. Unset times, the last request and the error
  // disappear, whereas false flags, empty server fields and zero counts stay.
  EXPECT_EQ(
      base::json::Encode(s),
      R"({"state":"connecting","version":"0.2.0","summary":"Connecting to Quillmere…","server":{"ok":false,"base_url":"","client_id":"","duration_ms":0},"tally":{"ok":false},"instance_id":"00112233445566778899aabb","counts":{"answered":0,"not_sent":0,"unknown":0,"polls":0}})");

  // Half a second is written as .5, without trailing zeros.
  s.LastPollAt = at(1772355600) + 500ms;
  s.LastRPC = relay::RPCView{"r<1>", tally::Outcome::NotSent, 0, 3, at(1772355600), "no way"};
  s.BackoffUntil = at(1772355601);
  s.LastError = "e";
  s.UpgradeRequired = "0.3.0";
  std::string json = base::json::Encode(s);
  EXPECT_NE(json.find(R"("last_poll_at":"2026-03-01T09:00:00.5Z")"), std::string::npos) << json;
  EXPECT_NE(
      json.find(
          R"("last_rpc":{"id":"r\u003c1\u003e","outcome":"not_sent","elapsed_ms":3,"at":"2026-03-01T09:00:00Z","error":"no way","delivery":"delivering"})"),
      std::string::npos)
      << json;
  // The closing brace in the expected text makes upgrade_required the last field of the object.
  EXPECT_NE(json.find(R"("backoff_until":"2026-03-01T09:00:01Z","last_error":"e","upgrade_required":"0.3.0"})"),
            std::string::npos)
      << json;
}

}  // namespace
