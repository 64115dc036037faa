// The Tally client: its defaults and address, the classified Error, and how
// transport failures are classified, against the real tally-sim->
#include "tally/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "support/fixtures.h"
#include "support/tally_sim.h"
#include "tally/client_internal.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<tally::Client> clientFor(int port, std::chrono::nanoseconds timeout = 0ns) {
  return tally::New("127.0.0.1", port, {}, timeout, "");
}

TEST(Client, NewFillsDefaultsAndKeepsTheRest) {
  auto d = tally::New("", 0, {}, 0ns, "");
  EXPECT_EQ(d->Address(), "localhost:9000");
  EXPECT_EQ(d->Encoding(), tally::Encoding("utf16le"));
  EXPECT_EQ(d->Timeout(), 180s);
  EXPECT_EQ(d->Company(), "");

  auto c = tally::New("::1", -5, "UTF8", -1s, "A&B's Books");
  EXPECT_EQ(c->Address(), "[::1]:9000");
  EXPECT_EQ(c->Encoding(), tally::Encoding("UTF8"));  // stored as given; it still means UTF-16LE
  EXPECT_EQ(c->Timeout(), 180s);
  EXPECT_EQ(c->Company(), "A&B's Books");

  EXPECT_EQ(tally::New("tally.lan", 9100, "utf8", 1500ms, "")->Address(), "tally.lan:9100");
}

TEST(Client, ErrorTextKindHintAndCauseLookThroughWrapping) {
  const base::Error cause = base::FromErrno(ECONNREFUSED);
  const base::Error bare = tally::Error{tally::Kind::Protocol, "Tally returned HTTP 500"}.Make();
  EXPECT_EQ(bare.Message(), "Tally returned HTTP 500");

  const base::Error hinted = tally::Error{tally::Kind::Network, "one line", "advice\nmore advice", cause}.Make();
  EXPECT_EQ(hinted.Message(), "one line\nadvice\nmore advice");
  const base::Error wrapped = base::Wrap(hinted, "outer");
  EXPECT_EQ(tally::KindOf(wrapped), tally::Kind::Network);
  EXPECT_EQ(tally::HintOf(wrapped), "advice\nmore advice");
  EXPECT_EQ(tally::messageOf(wrapped), "one line");
  EXPECT_TRUE(base::Is(wrapped, cause));

  const base::Error plain = base::New("context deadline exceeded");
  EXPECT_EQ(tally::KindOf(plain), std::nullopt);
  EXPECT_EQ(tally::HintOf(plain), "");
  EXPECT_EQ(tally::messageOf(plain), "context deadline exceeded");
}

TEST(Client, IsConnRefusedGoesByTheTransportsClassification) {
  // A transport error as net::Client::Do returns it: the kind, over the cause.
  auto transport = [](net::FailureKind kind, const base::Error& cause) {
    return base::Error::WithDetail(net::TransportError{.kind = kind},
                                   "POST \"http://127.0.0.1:9000/\": " + cause.Message(), cause);
  };
  EXPECT_TRUE(
      tally::isConnRefused(base::Wrap(transport(net::FailureKind::Refused, base::FromErrno(ECONNREFUSED)), "x")));
  // Whatever code the system gave (here Winsock's WSAECONNREFUSED).
  EXPECT_TRUE(tally::isConnRefused(transport(net::FailureKind::Refused, base::FromErrno(10061))));
  EXPECT_FALSE(tally::isConnRefused(transport(net::FailureKind::Timeout, base::FromErrno(ETIMEDOUT))));
  EXPECT_FALSE(tally::isConnRefused(transport(net::FailureKind::Closed, base::New("connection reset by peer"))));
  // No classification, no refusal: the client reads no system error codes.
  EXPECT_FALSE(tally::isConnRefused(base::FromErrno(ECONNREFUSED)));
  EXPECT_FALSE(tally::isConnRefused(base::New("connection refused")));
}

TEST(Client, RefusedConnectionIsNotSent) {
  const int port = testsupport::FreePort();
  auto c = clientFor(port);
  tally::RawResult r = c->Do({}, {.Body = "<ENVELOPE/>"});
  EXPECT_EQ(r.Outcome, tally::Outcome::NotSent);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(tally::KindOf(r.Err), tally::Kind::ConnectionRefused);
  EXPECT_EQ(tally::messageOf(r.Err), "Could not connect to Tally at 127.0.0.1:" + std::to_string(port) + ".");
  EXPECT_EQ(tally::HintOf(r.Err), tally::kConnectionHint);
  EXPECT_TRUE(tally::isConnRefused(r.Err));
  EXPECT_GT(r.Elapsed, 0ns);
}

// The figure in a time-out message is the time actually waited: the
// caller's shorter deadline, or the client's own time-out.
TEST(Client, TimeOutNamesTheTimeWaited) {
  auto sim = testsupport::TallySim::Start({"--hang"});
  ASSERT_TRUE(sim);
  const std::string addr = "127.0.0.1:" + std::to_string(sim->Port());

  auto [ctx, cancel] = base::WithTimeout({}, 300ms);  // stands in for a 45 s caller deadline
  tally::RawResult cut = clientFor(sim->Port())->Do(ctx, {.Body = "x"});
  EXPECT_EQ(cut.Outcome, tally::Outcome::Unknown);
  EXPECT_EQ(tally::KindOf(cut.Err), tally::Kind::Timeout);
  EXPECT_THAT(tally::messageOf(cut.Err),
              testing::MatchesRegex("Tally at " + addr + " did not respond within [0-9]+ms\\."));
  EXPECT_EQ(tally::HintOf(cut.Err), tally::kTimeoutHint);
  EXPECT_TRUE(base::Is(cut.Err, base::ErrDeadlineExceeded()));

  // No deadline on the call: the client's 1.5 s bounds it.
  tally::RawResult own = clientFor(sim->Port(), 1500ms)->Do({}, {.Body = "x"});
  EXPECT_EQ(own.Outcome, tally::Outcome::Unknown);
  EXPECT_EQ(tally::messageOf(own.Err), "Tally at " + addr + " did not respond within 1s.");
  EXPECT_GE(own.Elapsed, 1500ms);
  EXPECT_EQ(sim->Requests().size(), 2u);
}

TEST(Client, CancellationPassesThroughUnclassified) {
  auto sim = testsupport::TallySim::Start({"--hang"});
  ASSERT_TRUE(sim);
  auto [ctx, cancel] = base::WithCancel({});
  std::jthread canceller([&] {
    while (sim->Requests().empty()) std::this_thread::sleep_for(10ms);
    cancel();
  });
  tally::RawResult r = clientFor(sim->Port())->Do(ctx, {.Body = "x"});
  EXPECT_EQ(r.Outcome, tally::Outcome::Unknown);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled()));
  EXPECT_EQ(base::As<tally::Error>(r.Err), nullptr) << r.Err.Message();
}

// The operator's test never costs a relayed request its answer: a relayed
// request that comes while a test waits on a hanging Tally ends the test and
// goes to Tally at once, long before the test's own limit.
TEST(Client, ATestGivesWayToARelayedRequest) {
  auto sim = testsupport::TallySim::Start({"--hang"});
  ASSERT_TRUE(sim);
  auto client = clientFor(sim->Port());
  auto [testCtx, cancelTest] = base::WithTimeout({}, 60s);
  tally::Health health;
  std::jthread test([&, ctx = testCtx] { health = client->CheckHealth(ctx); });
  while (sim->Requests().empty()) std::this_thread::sleep_for(10ms);

  auto [ctx, cancel] = base::WithTimeout({}, 1s);
  tally::RawResult relayed = client->Do(ctx, {.Body = "<relayed/>"});
  test.join();
  EXPECT_FALSE(health.OK);
  EXPECT_EQ(health.Message,
            "Stopped so that a request from Quillmere could reach Tally first. Test again once it is answered.");
  EXPECT_FALSE(health.Kind.has_value());
  // The relayed request reached Tally (which hangs: its fate is unknown).
  ASSERT_EQ(sim->Requests().size(), 2u);
  EXPECT_EQ(sim->Requests()[1].body, "<relayed/>");
  EXPECT_EQ(relayed.Outcome, tally::Outcome::Unknown);
  cancelTest();
  cancel();

  // A test with nothing relayed meanwhile keeps its own failure.
  auto refused = clientFor(testsupport::FreePort())->CheckHealth({});
  EXPECT_EQ(refused.Kind, tally::Kind::ConnectionRefused);
}

TEST(Client, BrokenAnswersAreNetworkFailuresOfUnknownFate) {
  for (const char* fault : {"--close-mid-answer", "--close-after-request"}) {
    SCOPED_TRACE(fault);
    auto sim = testsupport::TallySim::Start({fault});
    ASSERT_TRUE(sim);
    tally::RawResult r = clientFor(sim->Port())->Do({}, {.Body = "<ENVELOPE>once</ENVELOPE>"});
    EXPECT_EQ(r.Outcome, tally::Outcome::Unknown);
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(tally::KindOf(r.Err), tally::Kind::Network);
    EXPECT_TRUE(
        tally::messageOf(r.Err).starts_with("Could not reach Tally at 127.0.0.1:" + std::to_string(sim->Port()) + ": "))
        << r.Err.Message();
    EXPECT_EQ(tally::HintOf(r.Err), tally::kConnectionHint);
    // Whatever Tally may have done with it, it got the request once.
    ASSERT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(sim->Requests()[0].body, "<ENVELOPE>once</ENVELOPE>");
  }
}

TEST(Client, AHostThatIsNoHostIsNeverSent) {
  for (const tally::RawResult& r : {tally::New("evil.example/path?", 9000, {}, 0ns, "")->Do({}, {.Body = "x"}),
                                    tally::New("user@127.0.0.1", 9000, {}, 0ns, "")->Do({}, {.Body = "x"})}) {
    EXPECT_EQ(r.Outcome, tally::Outcome::NotSent);
    EXPECT_TRUE(r.Err.Message().starts_with("could not build the request: parse \"http://")) << r.Err.Message();
  }
  auto [resp, err] = tally::New("a b", 9000, {}, 0ns, "")->Post({}, "<ENVELOPE/>");
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(tally::KindOf(err), tally::Kind::Protocol);
  EXPECT_EQ(tally::messageOf(err), "could not build request");
  EXPECT_EQ(err.Message(), "could not build request");
  EXPECT_EQ(err.Unwrap().Message(), "parse \"http://a b:9000/\": invalid character \" \" in host name");
}

}  // namespace
