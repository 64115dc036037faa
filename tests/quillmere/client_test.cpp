// Sign-in, the token cache, the exchange as the server sees it, and every
// kind of bad answer, against the real simulator or scripted servers.
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "net/http.h"
#include "sim_fixture.h"
#include "support/http_server.h"
#include "support/raw_server.h"

namespace quillmere_test {
namespace {

using quillmere::IsAuth;
using quillmere::PollRequest;
using quillmere::Result;
using quillmere::StatusOf;

// The start of every error text for a ping answer that cannot be parsed. The rows below append the
// parser's own words to it, so a change of wording in the client needs one edit here.
const std::string kNotJSON = "/backend/tally-agent/ping: response was not JSON (is the server URL correct?): ";

// The limit is four fifths of expires_in: 3600 s gives 2880 s, which is 48 minutes. A lifetime of
// zero or less is replaced by a default, and the 12 minutes kept then are four fifths of 15.
TEST_F(SimTest, KeepsTheTokenForFourFifthsOfItsLifetime) {
  struct Case {
    int64_t expiresIn;
    base::Duration kept;
  };
  for (Case c : {Case{3600, 48min}, Case{0, 12min}, Case{-30, 12min}}) {
    SCOPED_TRACE(c.expiresIn);
    sim->Post("/sim/reset");
    sim->Post("/sim/config", {{"token_lifetime", c.expiresIn}});
    // The clock lambda copies this pointer, so the test can move the client's time forward after
    // the client has been built. The value counts base::Duration ticks added to a fixed start, and
    // no real waiting is involved.
    auto elapsed = std::make_shared<std::atomic<int64_t>>(0);
    base::Time start = base::Now();
    auto client = NewClient(kSecret, {.now = [=] { return start + base::Duration(elapsed->load()); }});

    auto first = client->Token(ctx);
    ASSERT_TRUE(first) << first.error().Message();
    // One millisecond short of the limit the cached token still serves both the ping and Token(),
    // so the count of sign-ins stays at one.
    elapsed->store((c.kept - 1ms).count());
    ASSERT_TRUE(client->Ping(ctx));
    EXPECT_EQ(client->Token(ctx).value_or(""), *first);
    EXPECT_EQ(sim->Count("token_requests"), 1);

    // The limit itself already counts as expired: at exactly 48 minutes the next call signs in
    // again. Together with the step before, this pins the comparison to the millisecond.
    elapsed->store(c.kept.count());
    ASSERT_TRUE(client->Ping(ctx));
    EXPECT_EQ(sim->Count("token_requests"), 2);
    // The fallback is the old token, so a failed Token() compares equal and fails this check. The
    // earlier comparison falls back to an empty string for the same reason: an error must never
    // pass as a match.
    EXPECT_NE(client->Token(ctx).value_or(*first), *first);
  }
}

TEST_F(SimTest, RefreshesTheTokenOnceAfterARefusal) {
  auto client = NewClient();
  ASSERT_TRUE(client->Ping(ctx));

  // The server forgot the token: one 401, a new sign-in, the call repeated.
  sim->Post("/sim/revoke");
  auto ping = client->Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(sim->Count("unauthorized"), 1);
  EXPECT_EQ(sim->Count("token_requests"), 2);
  EXPECT_EQ(sim->Count("pings"), 2);

  // Refused twice: the second refusal is the answer; there is no third try.
  Fail({{"endpoint", "ping"}, {"status", 403}, {"body", {{"error", "agent disabled"}}}, {"times", 2}});
  // The rule runs twice because one Ping makes two attempts, the first and the one after the new
  // sign-in. The third token request is that sign-in, after the first one and the one that
  // followed the revoke. Pings stay at 2 because the simulator does not count a call that a fault
  // answered.
  ping = client->Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(), "/backend/tally-agent/ping: HTTP 403: agent disabled");
  // A 403 counts as an authentication failure just as a 401 does, both for the single retry and
  // for IsAuth.
  EXPECT_TRUE(IsAuth(ping.error()));
  EXPECT_EQ(sim->Count("faults"), 2);
  EXPECT_EQ(sim->Count("token_requests"), 3);
  EXPECT_EQ(sim->Count("pings"), 2);
}

// Here the sign-in itself is refused. It is tried once more and then its error becomes the error
// of the ping, which is why the text names the token path and no ping ever arrives.
TEST_F(SimTest, RejectedCredentialsCostTwoSignInsAndNeverShowTheSecret) {
  auto client = NewClient("not-the-secret");
  auto ping = client->Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(), "/backend/tally-agent/token: HTTP 401: invalid client credentials");
  EXPECT_TRUE(IsAuth(ping.error()));
  EXPECT_EQ(StatusOf(ping.error()), 401);
  EXPECT_EQ(sim->Count("token_requests"), 2);
  EXPECT_EQ(sim->Count("pings"), 0);
  EXPECT_EQ(ping.error().Message().find("not-the-secret"), std::string::npos);
}

TEST_F(SimTest, MissingCredentialsSendNothing) {
  for (auto [id, secret] : {std::pair{"", kSecret}, std::pair{kClientID, ""}}) {
    // NewClient takes only a secret, so these clients are built directly to leave out the id as
    // well. Either half missing gives the same sentinel error, and the status is 0 because no HTTP
    // answer exists.
    auto client = quillmere::New(sim->URL(), id, secret, kUserAgent, "none", 0s);
    auto ping = client->Ping(ctx);
    ASSERT_FALSE(ping);
    EXPECT_TRUE(base::Is(ping.error(), quillmere::ErrNoCredentials()));
    EXPECT_EQ(StatusOf(ping.error()), 0);
  }
  EXPECT_EQ(sim->Count("token_requests"), 0);
}

TEST_F(SimTest, ATokenAnswerWithoutATokenFails) {
  // The answer is well-formed JSON with status 200, so only the check for access_token can reject
  // it. The error keeps the 200 as its status, and the single token request shows that this
  // failure is not retried the way a refused sign-in is.
  Fail({{"endpoint", "token"}, {"status", 200}, {"body", {{"token_type", "Bearer"}, {"expires_in", 60}}}});
  auto ping = NewClient()->Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(), "/backend/tally-agent/token: HTTP 200: server returned no access_token");
  EXPECT_EQ(StatusOf(ping.error()), 200);
  EXPECT_EQ(sim->Count("token_requests"), 1);
}

// A sign-in answer that does not parse fails without quoting the token
// it carried: the error reaches the log, the status and the console.
TEST_F(SimTest, AMalformedTokenAnswerNeverShowsTheToken) {
  const std::string token = "tok-9f3Kq7LzW2";
  // Three ways to break the JSON around a token: a raw control character inside the string, an
  // escape that JSON does not have, and a token without quotes. The parser stops at a different
  // place in each, so a message that quoted the text near the error would show the token in at
  // least one of them.
  for (const std::string& body : {R"({"access_token":")" + token + "\x01\"}",
                                  R"({"access_token":")" + token + R"(\q"})", R"({"access_token":)" + token + "}"}) {
    SCOPED_TRACE(body);
    sim->Post("/sim/reset");
    Fail({{"endpoint", "token"}, {"status", 200}, {"body", body}, {"times", 1}});
    auto ping = NewClient()->Ping(ctx);
    ASSERT_FALSE(ping);
    const std::string message = ping.error().Message();
    // Only the text up to the column is fixed, since the column depends on where each body breaks.
    EXPECT_TRUE(
        message.starts_with("/backend/tally-agent/token: response was not JSON (is the server URL correct?): "
                            "invalid JSON: parse error at line 1, column "))
        << message;
    // Looking for the first eight characters, "tok-9f3K", also catches a message that quotes only
    // part of the token.
    EXPECT_EQ(message.find(token.substr(0, 8)), std::string::npos) << message;
  }
}

TEST_F(SimTest, BadAnswersEndInTheirErrors) {
  // With its 300 dots the page is longer than the 200 characters an error text quotes, so the row
  // that uses it must show the cut and the ellipsis.
  const std::string page =
      "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(300, '.') + "</body></html>";
  struct Case {
    const char* name;
    Json rule;
    std::string want;  // the start of the error text
    // What StatusOf returns. It is 0 when a 200 answer could not be parsed, and the HTTP status
    // when the server itself reported the failure.
    int status;
  };
  // The body over 4 MiB is valid JSON as a whole: 4194304 + 10 letters plus the braces, key and
  // quotes. It fails with "unexpected end" because reading stops at the limit and the parser sees
  // a cut string. In the last row the "error" field is empty, so the text comes from "message"
  // instead.
  const Case cases[] = {
      {"empty", {{"status", 200}, {"body", ""}}, kNotJSON + "unexpected end of JSON input", 0},
      {"HTML with 200",
       {{"status", 200}, {"body", "<html><body>Welcome</body></html>"}, {"content_type", "text/html"}},
       kNotJSON + "invalid JSON: ",
       0},
      {"wrong type",
       {{"status", 200}, {"body", {{"agent_id", 5}}}},
       kNotJSON + "json: cannot unmarshal number into field agent_id of type string",
       0},
      {"over 4 MiB",
       {{"status", 200}, {"body", R"({"agent_id":")" + std::string((4 << 20) + 10, 'x') + R"("})"}},
       kNotJSON + "unexpected end of JSON input",
       0},
      {"HTML error page",
       {{"status", 502}, {"body", page}, {"content_type", "text/html"}},
       "/backend/tally-agent/ping: HTTP 502: " + page.substr(0, 200) + "\u2026",
       502},
      {"error record",
       {{"status", 500}, {"body", {{"error", ""}, {"message", "try later"}}}},
       "/backend/tally-agent/ping: HTTP 500: try later",
       500},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so each rule is copied before the endpoint is filled in. With times set
    // to 1 the fault is used up by this row's ping and cannot answer the next one.
    Json rule = c.rule;
    rule["endpoint"] = "ping";
    rule["times"] = 1;
    Fail(rule);
    auto ping = client->Ping(ctx);
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().Message().substr(0, c.want.size()), c.want);
    // The prefix check alone would accept a message that carried the whole body behind it. This
    // bound keeps megabytes of an answer out of the error text.
    EXPECT_LT(ping.error().Message().size(), 1000u);
    EXPECT_EQ(StatusOf(ping.error()), c.status);
  }
}

TEST_F(SimTest, SlowAnswersEndAtTheDeadline) {
  auto client = NewClient();
  // Signing in beforehand leaves the whole 300 ms of the first case to the delayed ping.
  ASSERT_TRUE(client->Token(ctx));
  Fail({{"endpoint", "ping"}, {"delay_ms", 20000}});

  // An ASSERT inside this lambda leaves only the lambda, so the second case still runs when the
  // first one fails. Unlike the HTTP errors, which start with the path, a transport error names
  // the full URL.
  auto check = [&](const base::Error& err) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded())) << err.Message();
    EXPECT_NE(err.Detail<net::TransportError>(), nullptr) << "transport errors come back unwrapped";
    EXPECT_NE(err.Message().find(sim->URL() + "/backend/tally-agent/ping"), std::string::npos) << err.Message();
    EXPECT_EQ(StatusOf(err), 0);
  };
  // The caller's deadline.
  auto start = std::chrono::steady_clock::now();
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 300ms);
  auto ping = client->Ping(short_ctx);
  cancel();
  // A ping that succeeds is turned into an empty error, which the first assertion in check then
  // reports.
  check(ping ? base::Error() : ping.error());
  // The client's own time-out, for a call whose context has no deadline.
  auto quick = quillmere::New(sim->URL(), kClientID, kSecret, kUserAgent, "none", 300ms);
  // A default context sets no limit, so only the 300 ms given to New can end this call.
  ping = quick->Ping(base::Context());
  check(ping ? base::Error() : ping.error());
  // The simulator holds its answer for 20 s. Both calls together finishing within 15 s shows that
  // neither of them waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(SimTest, CallsFromSeveralThreadsShareOneClient) {
  auto client = NewClient();
  std::atomic<int> failures = 0;
  {
    // The inner block ends the lifetime of the threads, and a jthread joins when it is destroyed.
    // Without the block the counts below would be read while pings were still running.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; i++) {
          if (!client->Ping(ctx)) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sim->Count("pings"), 20);
  // Each of the four threads may find the cache empty at its first ping and sign in for itself, so
  // up to four sign-ins are accepted. More than that would mean the 20 pings did not reuse the
  // token.
  EXPECT_LE(sim->Count("token_requests"), 4);
}

// The fixture's tests run against a simulator started with --tls, whose URL begins with https.
class TLSSimTest : public SimTest {
  std::vector<std::string> SimArgs() const override { return {"--tls"}; }
};

TEST_F(TLSSimTest, TrustsTheSimulatorOnlyWithItsAuthority) {
  ASSERT_EQ(sim->URL().substr(0, 8), "https://");
  auto trusting = NewClient();
  auto ping = trusting->Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().Message();

  // The client from the fixture knows the simulator's authority and this one does not. The
  // handshake therefore fails before any request is sent, which gives a transport error of kind
  // TLS and no HTTP status.
  auto plain = quillmere::New(sim->URL(), kClientID, kSecret, kUserAgent, "none", 0s);
  ping = plain->Ping(ctx);
  ASSERT_FALSE(ping);
  const auto* transport = ping.error().Detail<net::TransportError>();
  ASSERT_NE(transport, nullptr) << ping.error().Message();
  EXPECT_EQ(transport->kind, net::FailureKind::TLS);
  EXPECT_EQ(StatusOf(ping.error()), 0);
}

// A redirect is followed only within the server's own origin and only when
// it keeps the method and body. Any other redirect fails the call with a
// status that is no 4xx (a result stays retryable), names where it pointed,
// and sends nothing there: the secret of a sign-in included.
TEST_F(SimTest, RedirectsStayOnTheServerOrFail) {
  // The second simulator stands for a foreign origin. It would count whatever reached it, so zeros
  // on its counters prove that nothing was sent there.
  std::unique_ptr<testsupport::QuillmereSim> other = testsupport::QuillmereSim::Start({});
  ASSERT_TRUE(other);
  struct Case {
    const char* endpoint;  // token (a POST with the secret), result (a POST) or ping (a GET)
    int status;
    bool sameServer;
    bool followed;
  };
  // A POST survives only 307 and 308, because 301, 302 and 303 let a client repeat it as a GET
  // without its body. A ping is a GET already, so 301 and 302 change nothing and are followed. No
  // status is followed to the other server.
  const Case cases[] = {
      {"token", 307, true, true},   {"token", 308, true, true},    {"token", 301, true, false},
      {"token", 302, true, false},  {"token", 303, true, false},   {"token", 307, false, false},
      {"token", 308, false, false}, {"token", 302, false, false},  {"result", 307, true, true},
      {"result", 308, true, true},  {"result", 301, true, false},  {"result", 302, true, false},
      {"result", 303, true, false}, {"result", 307, false, false}, {"result", 301, false, false},
      {"ping", 301, true, true},    {"ping", 302, true, true},     {"ping", 302, false, false},
  };
  // For each endpoint, the path the error text must name and the simulator's counter for it. The
  // r-1 in the result path must match the id passed to PostResult below.
  const std::map<std::string, std::pair<std::string, std::string>> paths = {
      {"token", {"/backend/tally-agent/token", "token_requests"}},
      {"result", {"/backend/tally-agent/v3/rpc/r-1", "results"}},
      {"ping", {"/backend/tally-agent/ping", "pings"}},
  };
  for (const Case& c : cases) {
    const auto& [path, counter] = paths.at(c.endpoint);
    SCOPED_TRACE(fmt::format("{} {} to {}", c.endpoint, c.status, c.sameServer ? "the same server" : "another"));
    sim->Post("/sim/reset");
    other->Post("/sim/reset");
    auto client = NewClient();
    // Results and pings sign in first so that the redirect is the only fault in play. A token row
    // must not do so: the cached token would answer and the redirect would never be met.
    if (std::string_view(c.endpoint) != "token") {
      ASSERT_TRUE(client->Token(ctx));
    }
    const std::string location = (c.sameServer ? sim->URL() : other->URL()) + path;
    // The target on the same server is the very path that redirects. The rule applies once, so the
    // second request is served normally instead of going round in a loop.
    Fail({{"endpoint", c.endpoint}, {"status", c.status}, {"headers", {{"Location", location}}}, {"times", 1}});
    base::Error err;
    if (std::string_view(c.endpoint) == "token") {
      if (auto token = client->Token(ctx); !token) err = token.error();
    } else if (std::string_view(c.endpoint) == "result") {
      err = client->PostResult(ctx, "r-1", Result{.Outcome = "answered", .Status = 200, .ElapsedMS = 1});
    } else {
      if (auto ping = client->Ping(ctx); !ping) err = ping.error();
    }
    // The simulator counts every sign-in it is sent, but only the results
    // and pings that it takes (the redirect answer is no taking).
    const int64_t redirected = std::string_view(c.endpoint) == "token" ? 1 : 0;
    EXPECT_EQ(sim->Count("faults"), 1);
    if (c.followed) {
      EXPECT_FALSE(err) << err.Message();
      // A followed sign-in counts 2, the redirected request and the one that was served. A
      // followed result or ping counts 1.
      EXPECT_EQ(sim->Count(counter), redirected + 1);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), fmt::format("{}: HTTP {}: the server redirected to {}: check the Server URL", path,
                                           c.status, location));
      EXPECT_EQ(StatusOf(err), c.status);
      EXPECT_EQ(sim->Count(counter), redirected);
    }
    EXPECT_EQ(other->Count("token_requests"), 0);
    EXPECT_EQ(other->Count("results"), 0);
    EXPECT_EQ(other->Count("pings"), 0);
  }
}

// From https, a redirect to plain http is a downgrade, even to the same
// host and port: never followed, nothing sent.
TEST_F(TLSSimTest, ARedirectToPlainHTTPIsNeverFollowed) {
  auto client = NewClient();
  // Only the scheme differs from the configured server. The origin check must therefore compare
  // the scheme too, not just host and port.
  const std::string location = "http://127.0.0.1:" + std::to_string(sim->Port()) + "/backend/tally-agent/token";
  Fail({{"endpoint", "token"}, {"status", 308}, {"headers", {{"Location", location}}}, {"times", 1}});
  auto token = client->Token(ctx);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(),
            "/backend/tally-agent/token: HTTP 308: the server redirected to " + location + ": check the Server URL");
  EXPECT_EQ(sim->Count("token_requests"), 1);
  EXPECT_TRUE(client->Token(ctx)) << "the next sign-in goes to the server as configured";
}

// Every request as it arrives: URL, method, headers and body.
TEST(Exchange, SendsExactlyTheHeadersAndBodiesOfTheProtocol) {
  struct Seen {
    std::string method, path, accept, userAgent, contentType, authorization, body;
  };
  // The handlers run on the server's threads while the test runs on its own, so the list is
  // guarded. Both are declared before the server, which is therefore destroyed first and cannot
  // leave a handler using them.
  std::mutex mu;
  std::vector<Seen> seen;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back({req.method, req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent"),
                    req.get_header_value("Content-Type"), req.get_header_value("Authorization"), req.body});
  };
  testsupport::ScriptedServer server([&](httplib::Server& s) {
    s.Post("/backend/tally-agent/token", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600})", "application/json");
    });
    s.Post("/backend/tally-agent/v3/poll", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"rpc":null})", "application/json");
    });
    // The ping has moved; the client follows the redirect.
    s.Get("/backend/tally-agent/ping", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("/moved/ping", 302);
    });
    s.Get("/moved/ping", [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(R"({"success":true,"agent_id":"a1"})", "application/json");
    });
  });

  base::Context ctx;
  // Trailing slashes are trimmed from the base URL. Without that, the recorded paths would begin
  // with extra slashes and match no route.
  auto client = quillmere::New(server.URL() + "///", kClientID, "s3cret", kUserAgent, "none", 0s);
  EXPECT_EQ(client->BaseURL(), server.URL());
  EXPECT_EQ(client->ClientID(), kClientID);
  // The last call is left unset on purpose: the body must then carry "last_rpc":null and not drop
  // the field.
  auto answer = client->Poll(ctx, PollRequest{.InstanceID = "0123456789abcdef01234567",
                                              .Hostname = "till-1",
                                              .AgentVersion = "0.2.0",
                                              .OS = "linux",
                                              .Arch = "amd64",
                                              .State = "connecting"});
  ASSERT_TRUE(answer) << answer.error().Message();
  auto ping = client->Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->AgentID, "a1");
  // Without a user agent of its own, the client names itself.
  auto plain = quillmere::New(server.URL(), kClientID, "s3cret", "", "none", 0s);
  ASSERT_TRUE(plain->Token(ctx));

  std::lock_guard lock(mu);
  // In order: sign-in, poll, ping, the redirected ping, and the sign-in of the second client. The
  // first client signs in only once, so the ping reuses the token the poll obtained.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/backend/tally-agent/token");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, R"({"client_id":"agent-1","client_secret":"s3cret"})");
  EXPECT_EQ(seen[1].path, "/backend/tally-agent/v3/poll");
  EXPECT_EQ(seen[1].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[1].contentType, "application/json");
  // The body is compared as text, so the order of the fields and the absence of spaces are checked
  // along with the values.
  EXPECT_EQ(seen[1].body, R"({"instance_id":"0123456789abcdef01234567","hostname":"till-1","agent_version":"0.2.0",)"
                          R"("os":"linux","arch":"amd64","state":"connecting","last_rpc":null})");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, "/backend/tally-agent/ping");
  EXPECT_EQ(seen[2].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[2].contentType, "");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[3].path, "/moved/ping");
  // The loop stops before the fifth request, which belongs to the client without a user agent.
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(seen[i].accept, "application/json") << seen[i].path;
    EXPECT_EQ(seen[i].userAgent, kUserAgent) << seen[i].path;
  }
  EXPECT_EQ(seen[4].userAgent, "quillmere-tally-agent");
}

// A server or a proxy that quotes the request in its error answer gets the
// secret, the basic credentials and the token back into the error text in
// every form it may take; none of them leaves the client.
TEST(Exchange, ErrorTextsNeverCarryTheSecretOrTheToken) {
  const std::string secret = "p@ss w/rd+1", token = "tok-Zq81xW0pLm";
  // The secret as it is, with a space as a plus sign, with a space as %20, the same in lower-case
  // hex, in Base64, and in Base64 joined to the client id. The characters @, space, / and + in the
  // secret make these forms differ.
  const std::vector<std::string> forms = {secret,
                                          "p%40ss+w%2Frd%2B1",
                                          "p%40ss%20w%2Frd%2B1",
                                          "p%40ss%20w%2frd%2b1",
                                          base::Base64Encode(secret),
                                          base::Base64Encode(std::string(kClientID) + ":" + secret)};
  // While this is true the token endpoint refuses with a 400 that quotes every form. Once false,
  // it issues the token that the ping handler then echoes.
  bool signIn = true;
  testsupport::ScriptedServer server([&](httplib::Server& s) {
    s.Post("/backend/tally-agent/token", [&](const httplib::Request&, httplib::Response& res) {
      if (!signIn) {
        res.set_content(R"({"access_token":")" + token + R"(","expires_in":3600})", "application/json");
        return;
      }
      res.status = 400;
      std::string quoted;
      for (const std::string& f : forms) quoted += " [" + f + "]";
      res.set_content(nlohmann::json{{"error", "bad form:" + quoted}}.dump(), "application/json");
    });
    s.Get("/backend/tally-agent/ping", [&](const httplib::Request& req, httplib::Response& res) {
      res.status = 502;
      // The dots push the body past the 200 characters an error quotes, so hiding the token has to
      // work together with the cut.
      res.set_content("proxy refused: " + req.get_header_value("Authorization") + " " + std::string(300, '.'),
                      "text/plain");
    });
  });
  auto client = quillmere::New(server.URL(), kClientID, secret, kUserAgent, "none", 0s);
  auto refused = client->Ping(base::Context());
  ASSERT_FALSE(refused);
  // The outer brackets are the handler's own and the inner ones belong to the replacement. Six of
  // them in a row mean that no form slipped through.
  EXPECT_EQ(refused.error().Message(),
            "/backend/tally-agent/token: HTTP 400: bad form: [[redacted]] [[redacted]] [[redacted]] [[redacted]] "
            "[[redacted]] [[redacted]]");
  EXPECT_EQ(StatusOf(refused.error()), 400) << "the typed detail stays";

  // The failed sign-in left no token behind, so the same client signs in again, now successfully,
  // and the ping carries the token to the 502 answer.
  signIn = false;
  auto failed = client->Ping(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().Message().starts_with("/backend/tally-agent/ping: HTTP 502: proxy refused: Bearer "
                                           "[redacted] ..."))
      << failed.error().Message();
  EXPECT_EQ(StatusOf(failed.error()), 502);
}

TEST(Exchange, BrokenConnectionsAreTransportErrors) {
  struct Case {
    const char* name;
    testsupport::RawServer::Handler handler;
  };
  // The second row promises 100 bytes and sends five before the reset. A status of 200 did arrive
  // there, yet the call still counts as a transport error with status 0.
  const Case cases[] = {
      {"reset before an answer", testsupport::ResetAfter()},
      {"reset in the middle of the body",
       testsupport::ResetAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"acc")},
      {"closed without an answer", testsupport::CloseAfter()},
      {"not HTTP", testsupport::CloseAfter("SSH-2.0-OpenSSH_9.2\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawServer server(c.handler);
    // This local does not get in the way of base::Context() below, because a name before :: is
    // looked up only among namespaces and types.
    std::string base = server.URL("");
    auto token = quillmere::New(base, kClientID, kSecret, kUserAgent, "none", 0s)->Token(base::Context());
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().Detail<net::TransportError>(), nullptr) << token.error().Message();
    std::string prefix = "POST \"" + base + "/backend/tally-agent/token\": ";
    EXPECT_EQ(token.error().Message().substr(0, prefix.size()), prefix);
    EXPECT_EQ(StatusOf(token.error()), 0);
  }
}

TEST(Exchange, ABaseURLThatDoesNotParseFailsBeforeSending) {
  // New accepts the address and the error appears at the first call, when the path has been joined
  // on and the request is built.
  auto token =
      quillmere::New("http://erp example.com", kClientID, kSecret, kUserAgent, "none", 0s)->Token(base::Context());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(),
            "build request: parse \"http://erp example.com/backend/tally-agent/token\": invalid character \" \" in "
            "host name");

  // This address parses, so it passes the step that stopped the first one and is refused for its
  // scheme.
  token = quillmere::New("ftp://127.0.0.1:1", kClientID, kSecret, kUserAgent, "none", 0s)->Token(base::Context());
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().Message().find("unsupported protocol scheme \"ftp\""), std::string::npos)
      << token.error().Message();
}

// The parts are the URL without trailing slashes, the client id, and sixteen hex digits derived
// from the secret. Two spellings of one URL thus give the same first part.
TEST(Fingerprint, NamesTheSettingsWithoutTheSecret) {
  EXPECT_EQ(quillmere::Fingerprint("https://erp.example.com//", "agent-7", ""),
            "https://erp.example.com|agent-7|e3b0c44298fc1c14");
  EXPECT_EQ(quillmere::Fingerprint("https://erp.example.com", "agent-7", "abc"),
            "https://erp.example.com|agent-7|ba7816bf8f01cfea");
  // A secret of 1000 characters still gives sixteen digits, and changing a single character
  // changes them, so a new secret is noticed without being shown.
  std::string secret(1000, 's');
  std::string fp = quillmere::Fingerprint("u", "c", secret);
  EXPECT_TRUE(std::regex_match(fp, std::regex("u\\|c\\|[0-9a-f]{16}"))) << fp;
  EXPECT_NE(quillmere::Fingerprint("u", "c", "abd"), quillmere::Fingerprint("u", "c", "abc"));
}

}  // namespace
}  // namespace quillmere_test
