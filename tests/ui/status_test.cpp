// GET /api/status through real sockets: what the page reads besides the
// relay's record (the agent's clock and how long it has run), and the
// relay's sign-in, check and settings times from a real relay against the
// Quillmere simulator.
#include <chrono>
#include <cstdio>
#include <thread>

#include "console.h"
#include "relay/relay.h"
#ifndef _WIN32
#include "support/quillmere_sim.h"
#endif

namespace uitest {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// An RFC 3339 timestamp as the agent writes it (fraction optional, Z or an
// offset); nullopt when the text is not one.
std::optional<base::Time> parseTime(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string text = v.get<std::string>();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(used));
  int64_t nanos = 0;
  if (rest.starts_with('.')) {
    size_t digits = 1;
    for (int64_t scale = 100000000; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
      nanos += (rest[digits] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(digits);
  }
  int offsetMinutes = 0;
  if (rest != "Z") {
    int oh = 0, om = 0;
    if (rest.size() != 6 || std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) {
      return std::nullopt;
    }
    offsetMinutes = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return base::Time(day) + std::chrono::hours(h) + std::chrono::minutes(mi - offsetMinutes) + std::chrono::seconds(s) +
         std::chrono::nanoseconds(nanos);
}

class StatusTest : public ConsoleTest {
 protected:
  Json Status() {
    std::optional<Reply> r = Get("/api/status");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "GET /api/status: " << (r ? r->body : "no answer");
      return Json::object();
    }
    return r->JSON();
  }
};

TEST_F(StatusTest, TheAnswerCarriesTheAgentsClockAndHowLongItHasRun) {
  const base::Time before = base::Now();
  Json first = Status();
  const base::Time after = base::Now();

  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "status", "problems", "now", "started_at", "uptime_ms"}));

  std::optional<base::Time> now = parseTime(first["now"]);
  std::optional<base::Time> started = parseTime(first["started_at"]);
  ASSERT_TRUE(now && started) << first.dump();
  EXPECT_LE(*started, before);  // the console was made before the request
  EXPECT_LE(before, *now);
  EXPECT_LE(*now, after);
  ASSERT_TRUE(first["uptime_ms"].is_number_integer());
  EXPECT_EQ(first["uptime_ms"].get<int64_t>(), std::chrono::duration_cast<milliseconds>(*now - *started).count());

  std::this_thread::sleep_for(30ms);
  Json second = Status();
  EXPECT_EQ(second["started_at"], first["started_at"]);
  EXPECT_GE(second["uptime_ms"].get<int64_t>(), first["uptime_ms"].get<int64_t>() + 30);
}

#ifndef _WIN32  // needs quillmere-sim, a Linux program (the Wine end-to-end test covers the exe's server side)
// The first long poll is held open by the server; the status says at once
// that the server accepted the credentials. A change of the settings takes
// that back and is dated; a save that changes nothing moves no date; a
// refused sign-in is dated as the server's check and accepts nothing.
TEST_F(StatusTest, TheRelaysSignInCheckAndSettingsTimesReachThePage) {
  auto sim =
      testsupport::QuillmereSim::Start({"--client-id", "agent-1", "--client-secret", "secret-1", "--poll-hold", "60s"});
  ASSERT_TRUE(sim);
  ASSERT_FALSE(store->Update([&](config::Config& c) {
    c.Server.BaseURL = sim->URL();
    c.Server.ClientID = "agent-1";
    c.Server.Proxy = "none";
    return base::Error();
  }));
  ASSERT_FALSE(store->SetClientSecret("secret-1"));
  std::shared_ptr<relay::Relay> relay =
      relay::Relay::New(store, "0.2.0", nullptr, {.Hostname = "test-pc", .PollTimeout = 90s});
  StartServer(kTestOptions, ui::RuntimeOf(relay));

  Json s = Status()["status"];
  EXPECT_EQ(s["state"], "connecting");
  EXPECT_FALSE(s.contains("signed_in_at")) << s.dump();
  EXPECT_FALSE(s.contains("server_checked_at")) << s.dump();
  std::optional<base::Time> changed = parseTime(s["settings_changed_at"]);
  ASSERT_TRUE(changed) << s.dump();

  auto runRelay = [&relay](const base::Context& ctx) { return std::jthread([&relay, ctx] { (void)relay->Run(ctx); }); };
  auto waitFor = [&](const std::function<bool(const Json&)>& done) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      if (Json now = Status()["status"]; done(now)) return now;
    }
    ADD_FAILURE() << "the status never got there: " << Status().dump();
    return Json::object();
  };

  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread loop = runRelay(ctx);
    s = waitFor([](const Json& st) { return st.contains("signed_in_at"); });
    EXPECT_EQ(s["state"], "connecting") << "the poll is still held";
    EXPECT_GE(parseTime(s["signed_in_at"]).value_or(base::Time{}), *changed);
    EXPECT_EQ(sim->Count("tokens_issued"), 1);
    cancel();
  }

  std::optional<Reply> saved = PostJSON("/api/config", R"({"client_id":"agent-2"})");
  ASSERT_TRUE(saved && saved->status == 200);
  s = Status()["status"];
  EXPECT_FALSE(s.contains("signed_in_at")) << "other credentials, not accepted yet: " << s.dump();
  std::optional<base::Time> changedAgain = parseTime(s["settings_changed_at"]);
  ASSERT_TRUE(changedAgain);
  EXPECT_GT(*changedAgain, *changed);

  saved = PostJSON("/api/config", "{}");
  ASSERT_TRUE(saved && saved->status == 200);
  EXPECT_EQ(Status()["status"]["settings_changed_at"], s["settings_changed_at"]) << "nothing changed";

  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread loop = runRelay(ctx);
    s = waitFor([](const Json& st) { return st["state"] == "degraded"; });
    cancel();
  }
  EXPECT_FALSE(s.contains("signed_in_at")) << s.dump();
  EXPECT_GE(parseTime(s["server_checked_at"]).value_or(base::Time{}), *changedAgain) << s.dump();
  EXPECT_EQ(s["server"]["ok"], false);
  EXPECT_TRUE(s.contains("backoff_until")) << s.dump();
}
#endif

// An operator's Tally test is a look at Tally like a relayed request: one
// that gets no answer dates Tally as down, for the summary, the page and the
// tray to show.
TEST_F(StatusTest, ATallyTestWithoutAnAnswerDatesTallyDown) {
  SetTally(testsupport::FreePort());
  std::shared_ptr<relay::Relay> relay = relay::Relay::New(store, "0.2.0", nullptr, {.Hostname = "test-pc"});
  StartServer(kTestOptions, ui::RuntimeOf(relay));
  EXPECT_FALSE(Status()["status"].contains("tally_down_since"));
  std::optional<Reply> r = PostJSON("/api/test-tally", "{}");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->JSON()["ok"], false);
  Json s = Status()["status"];
  EXPECT_TRUE(parseTime(s["tally_down_since"])) << s.dump();
}

}  // namespace
}  // namespace uitest
