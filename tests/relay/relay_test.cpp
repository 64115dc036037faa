// Building a relay, the state it derives from the settings, the wake signal
// and the client cache.
#include <gmock/gmock.h>

#include <regex>

#include "base/file.h"
#include "base/sys.h"
#include "fixture.h"

using testing::HasSubstr;

namespace relay {
namespace {

// Two relays built on the same store report different instance ids, so the id is drawn for each
// relay and not kept with the settings. A drawn id is 24 lower-case hex digits.
TEST_F(RelayTest, NewDrawsAnInstanceAndPublishesTheSettingsState) {
  auto r = Relay::New(store, "0.2.0", ring, {});
  relay::Status s = r->Status();
  EXPECT_EQ(s.State, State::Unconfigured);
  EXPECT_EQ(s.Summary, "Not configured yet \u2014 open Settings");
  EXPECT_EQ(s.Version, "0.2.0");
  EXPECT_TRUE(std::regex_match(s.InstanceID, std::regex("[0-9a-f]{24}"))) << s.InstanceID;
  EXPECT_EQ(s.InstanceID, r->InstanceID());
  EXPECT_NE(Relay::New(store, "0.2.0", ring, {})->InstanceID(), s.InstanceID);
  // The name depends on the machine that runs the test, so both cases are accepted: the system's
  // own name, or the fixed text when that name is empty.
  std::string host = base::Hostname();
  EXPECT_EQ(r->Hostname(), host.empty() ? "unknown-host" : host);
  EXPECT_EQ(s.Counts.Polls, 0);
  EXPECT_FALSE(s.LastRPC);

  // With a server and a Tally port configured the relay starts out Connecting, and an instance id
  // passed in the options is used as it stands instead of a drawn one.
  Configure("http://127.0.0.1:1", 9000);
  auto configured = NewRelay({.InstanceID = "00112233445566778899aabb"});
  EXPECT_EQ(configured->Status().State, State::Connecting);
  EXPECT_EQ(configured->Status().Summary, "Connecting to Quillmere\u2026");
  EXPECT_EQ(configured->InstanceID(), "00112233445566778899aabb");
  EXPECT_EQ(configured->Hostname(), "test-host");
  EXPECT_TRUE(ring->Entries(0).empty());  // building logs nothing

  // A refresh follows the settings both ways.
  ASSERT_FALSE(store->Update([](config::Config& c) {
    // Clearing the client id alone makes the settings incomplete. The empty error returned here
    // accepts the edit, and the ASSERT_FALSE around Update checks that it reported no failure.
    c.Server.ClientID.clear();
    return base::Error();
  }));
  configured->RefreshConfig();
  EXPECT_EQ(configured->Status().State, State::Unconfigured);
  Configure("http://127.0.0.1:1", 9000);
  configured->RefreshConfig();
  EXPECT_EQ(configured->Status().State, State::Connecting);
}

TEST_F(RelayTest, RefreshesLeaveOnePendingWakeUp) {
  auto r = NewRelay();
  // Two refreshes with nobody waiting must merge into one pending signal. The first Sleep uses it
  // up and returns at once, although it asked for five minutes.
  r->RefreshConfig();
  r->RefreshConfig();
  base::Context ctx;
  EXPECT_EQ(Sleep(*r, ctx, 5min, WaitFor::Retry), WaitEnd::Woken);
  time.Drop();

  // The second wake-up was the same one: the next wait blocks until stopped.
  auto [stop, cancel] = base::WithCancel({});
  WaitEnd outcome{};
  // The thread gets its own copy of the stop context but writes outcome by reference, so outcome
  // may only be read after the join.
  std::jthread waiter([&, stop = stop] { outcome = Sleep(*r, stop, 5min, WaitFor::Retry); });
  // A timer exists only if Sleep really began to wait; a leftover wake-up would have made it
  // return Woken instead of Stopping. The timer is armed for 15 s, not for the whole five minutes
  // asked for.
  EXPECT_EQ(time.NextTimer(), 15s);
  cancel();
  waiter.join();
  EXPECT_EQ(outcome, WaitEnd::Stopping);
}

TEST_F(RelayTest, TheClientCacheRebuildsBothClientsOnAnyChange) {
  Configure("http://127.0.0.1:1", 9000);
  auto r = NewRelay();
  // The cache is checked by pointer: equal pointers mean that nothing was rebuilt, different ones
  // that a new client was made.
  auto tally = r->TallyClient();
  auto server = r->ServerClient();
  ASSERT_TRUE(server);
  EXPECT_EQ(r->TallyClient(), tally);
  EXPECT_EQ(r->ServerClient().value(), *server);
  EXPECT_EQ(tally->Address(), "127.0.0.1:9000");
  EXPECT_EQ((*server)->BaseURL(), "http://127.0.0.1:1");

  // The secret is in the fingerprint only through its digest.
  EXPECT_EQ(Fingerprint(*r), quillmere::Fingerprint("http://127.0.0.1:1", "agent-1", "secret-1") +
                                 "|none|127.0.0.1|9000|utf16le|180000|");
  EXPECT_EQ(Fingerprint(*r).find("secret-1"), std::string::npos);

  // The UI port and a trailing slash on the server URL change nothing.
  ASSERT_FALSE(store->Update([](config::Config& c) {
    // Neither edit may reach the fingerprint: no client uses the UI port, and the server URL
    // counts as the same with or without its final slash.
    c.UI.Port = 9999;
    c.Server.BaseURL = "http://127.0.0.1:1/";
    return base::Error();
  }));
  EXPECT_EQ(r->TallyClient(), tally);
  EXPECT_EQ(r->ServerClient().value(), *server);

  struct Change {
    const char* name;
    std::function<void(config::Config&)> apply;
  };
  // The edits pile up, since no round undoes the one before. Each row must therefore differ from
  // the settings left by the earlier rows, or nothing would be rebuilt and its round would fail.
  const Change changes[] = {
      {"company", [](config::Config& c) { c.Tally.Company = "Acme Ltd"; }},
      {"tally host", [](config::Config& c) { c.Tally.Host = "localhost"; }},
      {"tally port", [](config::Config& c) { c.Tally.Port = 9001; }},
      {"encoding", [](config::Config& c) { c.Tally.Encoding = "utf8"; }},
      {"timeout", [](config::Config& c) { c.Tally.TimeoutMS = 5000; }},
      {"proxy", [](config::Config& c) { c.Server.Proxy = "http://127.0.0.1:3"; }},
      {"client id", [](config::Config& c) { c.Server.ClientID = "agent-2"; }},
      {"server", [](config::Config& c) { c.Server.BaseURL = "http://127.0.0.1:2"; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // The same secret, entered again: a new server (or a new proxy for this
    // plain http one) needs it.
    ASSERT_FALSE(store->Update(
        [&](config::Config& c) {
          change.apply(c);
          return base::Error();
        },
        store->Seal("secret-1").value()));
    // Both clients are fetched after every edit because they are replaced together: a new Tally
    // port also yields a new server client, and a new client id a new Tally client.
    auto nextTally = r->TallyClient();
    auto nextServer = r->ServerClient().value();
    EXPECT_NE(nextTally, tally);
    EXPECT_NE(nextServer, *server);
    // The next round compares with the newest pair. Against the first pair, an edit that rebuilt
    // nothing would still look like a change.
    tally = nextTally;
    *server = nextServer;
  }
  // The last Tally client carries all the piled-up edits at once, with the 5000 ms timeout read
  // back as 5 s.
  EXPECT_EQ(tally->Company(), "Acme Ltd");
  EXPECT_EQ(tally->Address(), "localhost:9001");
  EXPECT_EQ(tally->Encoding(), tally::kUTF8);
  EXPECT_EQ(tally->Timeout(), 5s);

  // A new secret, too; whoever still holds the old client may go on using it.
  auto held = *server;
  ASSERT_FALSE(store->SetClientSecret("secret-2"));
  EXPECT_NE(r->ServerClient().value(), held);
  EXPECT_EQ(held->ClientID(), "agent-2");
}

TEST_F(RelayTest, WithoutASecretThereIsATallyClientOnly) {
  Configure("http://127.0.0.1:1", 9000);
  // Storing an empty secret leaves the relay without one. That is an ordinary state, reported as
  // ErrNoCredentials and not logged as an unreadable secret, unlike in the next test.
  ASSERT_FALSE(store->SetClientSecret(""));
  auto r = NewRelay();
  auto tally = r->TallyClient();
  ASSERT_TRUE(tally);
  auto server = r->ServerClient();
  ASSERT_FALSE(server);
  EXPECT_TRUE(base::Is(server.error(), quillmere::ErrNoCredentials()));
  EXPECT_EQ(r->TallyClient(), tally);  // nothing rebuilt
  EXPECT_FALSE(r->ServerClient());
  EXPECT_TRUE(Logged("could not read the stored client secret").empty());
}

TEST_F(RelayTest, AnUnreadableSecretIsLoggedOnEveryUse) {
  // The file is written directly because the store would seal a secret properly, and this test
  // needs a sealed value that cannot be opened.
  ASSERT_FALSE(base::WriteFile(tmp / "config.json",
                               R"({"server":{"base_url":"http://127.0.0.1:1","client_id":"agent-1",)"
                               R"("client_secret_sealed":"aesgcm:AAAA"}})",
                               0600));
  // Loading succeeds all the same: the sealed value is only opened when a client is asked for.
  ASSERT_FALSE(store->Load());
  auto r = NewRelay();
  EXPECT_EQ(r->Status().State, State::Connecting);  // the settings themselves are complete
  EXPECT_FALSE(r->ServerClient());
  auto tally = r->TallyClient();
  EXPECT_EQ(r->TallyClient(), tally);
  auto logged = Logged("could not read the stored client secret");
  // One ServerClient call and two TallyClient calls make three entries. The failure is logged
  // again even when the cached Tally client is handed back.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].Level, "ERROR");
  EXPECT_FALSE(logged[0].Attrs.at("error").empty());
}

}  // namespace
}  // namespace relay
