// The connection check, row by row.
#include "base/json.h"
#include "sim_fixture.h"
#include "support/fixtures.h"
#include "support/raw_server.h"

namespace quillmere_test {
namespace {

using quillmere::Health;

// The general hint, used when a failure has no advice of its own: server errors, a conflict, a
// deadline and a refused connection all end in it.
const std::string kCannotReachHint =
    "Check the server URL, the machine's internet connection, and any proxy or firewall.";

// The simulator is given a fixed agent id and name so that the health record can be compared with
// known values.
class HealthTest : public SimTest {
  std::vector<std::string> SimArgs() const override { return {"--agent-id", "agt_42", "--agent-name", "Front office"}; }
};

TEST_F(HealthTest, AWorkingConnectionNamesTheAgent) {
  Health h = NewClient()->CheckHealth(ctx);
  EXPECT_TRUE(h.OK);
  EXPECT_EQ(h.BaseURL, sim->URL());
  EXPECT_EQ(h.ClientID, kClientID);
  EXPECT_EQ(h.AgentID, "agt_42");
  EXPECT_EQ(h.AgentName, "Front office");
  EXPECT_FALSE(h.ServerTime.empty());
  // Zero is allowed, since a local check can take less than a millisecond.
  EXPECT_GE(h.DurationMS, 0);
  EXPECT_EQ(h.Message, "");
  EXPECT_EQ(h.Hint, "");
  EXPECT_FALSE(h.NotDeployed);
}

TEST_F(HealthTest, EveryFailureHasItsMessageAndHint) {
  struct Case {
    const char* name;
    Json rule;  // for the ping, when set
    std::string secret;
    std::string message, hint;
    bool notDeployed;
  };
  // A 404 has its own message and is the only row that sets NotDeployed. The 500 and the 409 fall
  // through to the general message, which joins the base URL and the client's error text. The
  // table uses sim->URL(), so it must be built inside the test, once the simulator is running.
  const Case cases[] = {
      {"no credentials", nullptr, "", "Client id and secret are not set.",
       "Paste the credentials issued for this agent in Quillmere.", false},
      {"rejected", nullptr, "wrong", "Quillmere rejected these credentials.",
       "Check the client id and secret, and that this agent is still enabled in Quillmere.", false},
      {"not deployed",
       {{"status", 404}},
       kSecret,
       "Server reached, but it has no Tally agent endpoints yet.",
       "The Quillmere side of this integration has not been deployed. The agent will keep running and start "
       "syncing once it is.",
       true},
      {"server error",
       {{"status", 500}, {"body", {{"error", "boom"}}}},
       kSecret,
       "Could not reach Quillmere at " + sim->URL() + ": /backend/tally-agent/ping: HTTP 500: boom",
       kCannotReachHint,
       false},
      {"another agent",
       {{"status", 409}, {"body", {{"error", "agent already connected"}}}},
       kSecret,
       "Could not reach Quillmere at " + sim->URL() + ": /backend/tally-agent/ping: HTTP 409: agent already connected",
       kCannotReachHint,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->Post("/sim/reset");
    // Rows with a null rule set no fault, because they fail at the credentials before a ping is
    // due.
    if (!c.rule.is_null()) {
      Json rule = c.rule;
      rule["endpoint"] = "ping";
      Fail(rule);
    }
    Health h = NewClient(c.secret)->CheckHealth(ctx);
    EXPECT_FALSE(h.OK);
    EXPECT_EQ(h.BaseURL, sim->URL());
    EXPECT_EQ(h.ClientID, kClientID);
    EXPECT_EQ(h.Message, c.message);
    EXPECT_EQ(h.Hint, c.hint);
    EXPECT_EQ(h.NotDeployed, c.notDeployed);
    // The agent's id comes from the ping answer, so a failed check has none to report.
    EXPECT_EQ(h.AgentID, "");
    EXPECT_GE(h.DurationMS, 0);
  }
  // Rejected credentials were tried twice.
  sim->Post("/sim/reset");
  NewClient("wrong")->CheckHealth(ctx);
  EXPECT_EQ(sim->Count("token_requests"), 2);
}

TEST_F(HealthTest, AServerThatNeverAnswersEndsAtTheDeadline) {
  Fail({{"endpoint", "ping"}, {"delay_ms", 30000}});
  auto [deadline, cancel] = base::WithTimeout(ctx, 500ms);
  // The sign-in runs under the same 500 ms as the ping. The GET expected in the message shows that
  // the time ran out in the ping, as the sign-in is a POST.
  Health h = NewClient()->CheckHealth(deadline);
  cancel();
  EXPECT_FALSE(h.OK);
  EXPECT_EQ(h.Message.rfind("Could not reach Quillmere at " + sim->URL() + ": GET ", 0), 0u) << h.Message;
  EXPECT_NE(h.Message.find("deadline"), std::string::npos) << h.Message;
  EXPECT_EQ(h.Hint, kCannotReachHint);
  // The lower bound shows that the check really waited, with 100 ms of slack for timing. The upper
  // one stays below the 30 s delay, so the answer cannot have been awaited.
  EXPECT_GE(h.DurationMS, 400);
  EXPECT_LT(h.DurationMS, 20000);
}

// A proxy that wants a login is named as such, with the form to enter,
// whether it answers a plain http request or refuses the tunnel to https.
TEST(Health, AProxyThatWantsALoginSaysSo) {
  base::Context ctx;
  testsupport::RawServer proxy(testsupport::Answer(testsupport::HTTPAnswer(
      407, "<html><body>Proxy Authentication Required</body></html>", {{"Proxy-Authenticate", "Basic realm=\"x\""}})));
  // Both addresses end in the reserved .test domain and need no lookup here, because the client
  // hands the host name to the proxy.
  for (const std::string url : {"http://erp.example.test", "https://erp.example.test"}) {
    SCOPED_TRACE(url);
    Health h = quillmere::New(url, kClientID, kSecret, kUserAgent, proxy.URL(), 0s)->CheckHealth(ctx);
    EXPECT_FALSE(h.OK);
    EXPECT_EQ(h.Message, "The proxy asks for a login (HTTP 407).");
    EXPECT_EQ(h.Hint, quillmere::kProxyLoginHint);
  }
}

TEST(Health, NoServerURLAndNoServerAreReportedToo) {
  base::Context ctx;
  // The credentials are set, so the missing URL alone decides the result, and it is reported with
  // advice instead of as a failed request.
  Health empty = quillmere::New("", kClientID, kSecret, kUserAgent, "none", 0s)->CheckHealth(ctx);
  EXPECT_FALSE(empty.OK);
  EXPECT_EQ(empty.Message, "Quillmere server URL is not set.");
  EXPECT_EQ(empty.Hint, "Enter the customer's server URL, e.g. https://erp.example.com");
  // Empty fields such as agent_id and server_time are left out of the JSON, as is not_deployed
  // when false, while ok and the empty base_url stay. The duration varies from run to run and is
  // therefore taken from the record itself.
  EXPECT_EQ(base::json::Encode(empty),
            R"({"ok":false,"base_url":"","client_id":"agent-1","duration_ms":)" + std::to_string(empty.DurationMS) +
                R"(,"message":"Quillmere server URL is not set.",)"
                R"("hint":"Enter the customer's server URL, e.g. https://erp.example.com"})");

  // Nothing listens on this port: the connection is refused at once.
  std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Health refused = quillmere::New(url, kClientID, kSecret, kUserAgent, "none", 0s)->CheckHealth(ctx);
  EXPECT_FALSE(refused.OK);
  // The text names a POST because the sign-in comes first and is what meets the refused
  // connection.
  EXPECT_EQ(refused.Message.rfind("Could not reach Quillmere at " + url + ": POST \"" + url, 0), 0u) << refused.Message;
  EXPECT_EQ(refused.Hint, kCannotReachHint);
  EXPECT_LT(refused.DurationMS, 10000);
}

}  // namespace
}  // namespace quillmere_test
