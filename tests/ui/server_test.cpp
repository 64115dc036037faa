// The console server over real sockets: the request guard, the built-in
// files, binding, keep-alive and shutdown.
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/sys.h"
#include "console.h"
#include "ui/internal.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Reads a page file from the source tree as raw bytes, since the tests compare whole bodies and
// sizes and a newline translation would change both. A file that cannot be opened gives "", so the
// caller has to check for that before comparing.
std::string webFile(const std::string& name) {
  std::ifstream in(std::string(QTA_SOURCE_DIR) + "/src/ui/web/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compared as one string, so a change in the order or spacing of the directives fails the tests as
// much as a changed rule does.
const std::string kPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'; object-src 'none'";

// Adds a connection that outlives its first answer, for the tests on idle time, the connection cap
// and shutdown.
class ServerTest : public ConsoleTest {
 protected:
  // A connection that has sent one request and read its answer, kept alive.
  std::optional<Conn> KeptAlive() {
    // The request names its own Connection header because Bytes would otherwise add "Connection:
    // close" and the server would end the connection after the answer. A failed dial, a failed
    // send, a missing answer or a status other than 200 all give nullopt, so callers assert on the
    // result.
    std::optional<Conn> c = Conn::Dial(port);
    if (!c || !c->Send(Bytes({.target = "/api/config", .headers = {{"Connection", "keep-alive"}}}, port))) return {};
    std::optional<Reply> r = c->Read();
    if (!r || r->status != 200) return {};
    keepAlive = r->Header("Keep-Alive");
    return c;
  }
  // The Keep-Alive header of the last successful KeptAlive call; each further call overwrites it.
  std::string keepAlive;
};

using Clock = std::chrono::steady_clock;

// Sends a table of requests that differ in one or two headers and checks the status, the headers
// common to all answers, and the exact refusal text. The count of settings refreshes at the end
// shows that refused changes had no effect behind their status.
TEST_F(ServerTest, GuardAdmitsOnlyThisConsoleSameSiteAndJSONChanges) {
  const std::string p = std::to_string(port);
  const std::string host = "invalid Host header", origin = "cross-origin requests are not allowed",
                    type = "expected Content-Type: application/json";
  const std::string bothFramings = "Content-Length with Transfer-Encoding",
                    twoLengths = "conflicting Content-Length headers";
  struct Case {
    std::string name;
    Request req;
    int status;           // 200: the guard let it through
    std::string refusal;  // the refusal's message otherwise
  };
  // With no Host in h, Bytes adds this console's own address, so the Origin cases pass the Host
  // check and fail or succeed by their Origin alone.
  auto get = [](Headers h) { return Request{.target = "/api/config", .headers = std::move(h)}; };
  // The body "{}" is 2 bytes and is sent with its own Content-Length. A case that adds
  // "Content-Length: 3" therefore sends the lengths 3 and 2, which conflict, while one that adds 2
  // sends the same length twice and is let through.
  auto post = [](std::string target, Headers h) {
    return Request{.method = "POST", .target = std::move(target), .headers = std::move(h), .body = "{}"};
  };
  const std::vector<Case> cases = {
      {"own address", get({{"Host", "127.0.0.1:" + p}}), 200, ""},
      {"localhost", get({{"Host", "localhost:" + p}}), 200, ""},
      {"localhost in capitals", get({{"Host", "LOCALHOST:" + p}}), 200, ""},
      {"IPv6 loopback with port", get({{"Host", "[::1]:" + p}}), 200, ""},
      {"localhost without port", get({{"Host", "localhost"}}), 200, ""},
      {"localhost with empty port", get({{"Host", "localhost:"}}), 200, ""},
      {"bare ::1", get({{"Host", "::1"}}), 200, ""},
      {"bracketed ::1", get({{"Host", "[::1]"}}), 200, ""},
      {"another port", get({{"Host", "127.0.0.1:80"}}), 403, host},
      {"port with a leading zero", get({{"Host", "127.0.0.1:0" + p}}), 403, host},
      {"rebound host name", get({{"Host", "attacker.example:" + p}}), 403, host},
      {"loopback as a prefix", get({{"Host", "127.0.0.1.attacker.example:" + p}}), 403, host},
      {"empty Host", get({{"Host", ""}}), 403, host},
      {"two Host headers", get({{"Host", "127.0.0.1:" + p}, {"Host", "attacker.example"}}), 403, host},
      {"own origin", get({{"Origin", "http://127.0.0.1:" + p}}), 200, ""},
      {"own origin by name", get({{"Origin", "http://localhost:" + p}}), 200, ""},
      {"own origin over IPv6", get({{"Origin", "http://[::1]:" + p}}), 200, ""},
      {"null origin", get({{"Origin", "null"}}), 403, origin},
      {"origin on another port", get({{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}), 403, origin},
      {"foreign origin", get({{"Origin", "https://attacker.example"}}), 403, origin},
      // A page on http://localhost (port 80) is another site than this console.
      {"loopback origin without port", get({{"Origin", "http://localhost"}}), 403, origin},
      {"loopback origin with empty port", get({{"Origin", "http://localhost:"}}), 403, origin},
      {"unparsable origin", get({{"Origin", "http://[::1"}}), 403, origin},
      {"JSON save", post("/api/config", {{"Content-Type", "application/json; charset=utf-8"}}), 200, ""},
      {"form post", post("/api/config", {{"Content-Type", "application/x-www-form-urlencoded"}}), 415, type},
      {"text post", post("/api/test-tally", {{"Content-Type", "text/plain"}}), 415, type},
      {"post without type", post("/api/config", {}), 415, type},
      {"JSON in capitals", post("/api/config", {{"Content-Type", "APPLICATION/JSON"}}), 415, type},
      {"cross-site JSON post",
       post("/api/config", {{"Content-Type", "application/json"}, {"Origin", "http://attacker.example"}}), 403, origin},
      {"form post outside the API", post("/app.js", {{"Content-Type", "application/x-www-form-urlencoded"}}), 200, ""},
      // The guard reads the values as sent: nothing decoded, nothing cut,
      // no second header overlooked.
      {"percent-encoded Host", get({{"Host", "local%68ost:" + p}}), 403, host},
      {"Host cut by an encoded NUL", get({{"Host", "localhost%00:" + p}}), 403, host},
      {"Host with a NUL byte", get({{"Host", std::string("localhost\0:", 11) + p}}), 403, host},
      {"Host with a control character", get({{"Host", "localhost\x01:" + p}}), 403, host},
      {"own origin, then another", get({{"Origin", "http://127.0.0.1:" + p}, {"Origin", "https://attacker.example"}}),
       403, origin},
      {"percent-encoded origin", get({{"Origin", "http://local%68ost:" + p}}), 403, origin},
      {"origin with a NUL byte", get({{"Origin", std::string("http://localhost:", 17) + p + std::string("\0x", 2)}}),
       403, origin},
      {"JSON, then another type",
       post("/api/config", {{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}}), 415, type},
      {"percent-encoded type", post("/api/config", {{"Content-Type", "application/json%3B"}}), 415, type},
      {"length and chunked framing",
       post("/api/config", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}), 400,
       bothFramings},
      {"two different lengths", post("/api/config", {{"Content-Type", "application/json"}, {"Content-Length", "3"}}),
       400, twoLengths},
      {"two equal lengths", post("/api/config", {{"Content-Type", "application/json"}, {"Content-Length", "2"}}), 200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Reply> r = Send(c.req);
    // Ends the whole test when no answer came, since the checks below read from r; a wrong value
    // in one case still lets the later cases run.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // No other site may frame any answer, refusals included.
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->Header("Content-Security-Policy"), kPolicy);
    if (c.status == 200) {
      EXPECT_EQ(r->Header("Cache-Control"), "no-store");
      // An admitted request has no refusal text to compare, and its body depends on the route.
      continue;
    }
    EXPECT_EQ(r->body, c.refusal + "\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    // Unlike admitted answers, which carry "no-store", a refusal by the guard has no Cache-Control
    // header at all.
    EXPECT_FALSE(r->Has("Cache-Control"));
  }
  // The two are "JSON save" and "two equal lengths". The admitted POST to /app.js adds nothing,
  // and a refused save that still reached the runtime would raise the count even if its status
  // looked right.
  EXPECT_EQ(rt->refreshes, 2) << "only the two JSON saves may reach the settings";
}

// Written by hand because Bytes would add a Host header. HTTP/1.0 does not require one, so the
// request is well formed and the refusal comes from the guard, with the same text as for a wrong
// Host.
TEST_F(ServerTest, RequestWithoutHostIsRefused) {
  std::optional<Conn> c = Conn::Dial(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET /api/config HTTP/1.0\r\n\r\n"));
  std::optional<Reply> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "invalid Host header\n");
}

// The HTTP library skips a line ended by a bare line feed and reads on past
// an empty one: headers after such a line would reach the library unseen
// by the guard, so a head with one is refused whole.
TEST_F(ServerTest, AHeadWithABareLineFeedIsRefused) {
  // A Host the guard admits, so the 400 below comes from the line feed and not from the address.
  const std::string host = "Host: localhost:" + std::to_string(port);
  // The first two heads put a lone line feed after a complete line, which makes an empty line with
  // further headers behind it. The third ends X-Note with a lone line feed, so the Host line
  // itself is what could be overlooked.
  const std::string heads[] = {
      // A foreign Origin the guard would not have read.
      "GET /api/config HTTP/1.1\r\n" + host + "\r\n\nOrigin: http://attacker.example\r\n\r\n",
      // Framing the guard would not have checked.
      "POST /api/config HTTP/1.1\r\n" + host +
          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\nTransfer-Encoding: "
          "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
      "GET /api/config HTTP/1.1\r\nX-Note: a\n" + host + "\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    std::optional<Conn> c = Conn::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head));
    std::optional<Reply> r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "malformed request header\n");
  }
  // The second head is a JSON save that would count here if its body had been acted on.
  EXPECT_EQ(rt->refreshes, 0);
}

// A loopback origin without a port stands for the scheme's default port.
TEST(OriginTest, PortlessOriginMeansTheSchemesDefaultPort) {
  // Calls the check directly, because the console in these tests listens on a free port and cannot
  // show the cases for 80 and 443. An empty port after the colon counts as none. The scheme has to
  // be http or https: ws is refused even on port 80, its own default.
  EXPECT_TRUE(ui::isLocalOrigin("http://localhost", 80));
  EXPECT_TRUE(ui::isLocalOrigin("http://127.0.0.1:", 80));
  EXPECT_TRUE(ui::isLocalOrigin("https://[::1]", 443));
  EXPECT_FALSE(ui::isLocalOrigin("http://localhost", 443));
  EXPECT_FALSE(ui::isLocalOrigin("https://localhost", 80));
  EXPECT_FALSE(ui::isLocalOrigin("ws://localhost", 80));
  EXPECT_TRUE(ui::isLocalOrigin("http://localhost:9765", 9765));
  EXPECT_FALSE(ui::isLocalOrigin("http://localhost", 9765));
}

// Compares each served file with the one in the source tree, then asks for the same target with
// HEAD.
TEST_F(ServerTest, ServesTheBuiltInFiles) {
  struct Case {
    std::string target, file, type;
  };
  const std::vector<Case> cases = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/assets/favicon.ico", "assets/favicon.ico", "image/x-icon"},
      {"/assets/apple-touch-icon.png", "assets/apple-touch-icon.png", "image/png"},
      {"/assets/logo.png", "assets/logo.png", "image/png"},
      {"/fonts/red-hat-display-latin.woff2", "fonts/red-hat-display-latin.woff2", "font/woff2"},
      {"/fonts/red-hat-display-latin-ext.woff2", "fonts/red-hat-display-latin-ext.woff2", "font/woff2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string want = webFile(c.file);
    // An unreadable source file also comes back as "", and an empty answer would then match it.
    ASSERT_FALSE(want.empty());
    std::optional<Reply> r = Get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), c.type);
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->Header("Content-Security-Policy"), kPolicy);
    // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not the bytes of
    // an image or font.
    EXPECT_TRUE(r->body == want) << "the body differs from " << c.file;

    std::optional<Reply> head = Send({.method = "HEAD", .target = c.target});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD has to announce the size of the full file although no body follows.
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(head->Header("Content-Type"), c.type);
  }
}

TEST_F(ServerTest, AnythingElseIsNotFound) {
  // A known path with an unsupported method gives 404, not 405, and a trailing slash makes a
  // different path. The PUT and POST cases carry the JSON type so that the guard lets them
  // through; without it they would end as 415 before any route was looked up.
  const std::vector<Request> cases = {
      {.target = "/missing.html"},
      {.target = "/assets/"},
      {.target = "/assets"},
      {.target = "/api/unknown"},
      {.target = "/api/config/"},
      {.method = "DELETE", .target = "/api/config"},
      {.method = "PUT", .target = "/api/config", .headers = {{"Content-Type", "application/json"}}, .body = "{}"},
      {.method = "POST", .target = "/api/status", .headers = {{"Content-Type", "application/json"}}, .body = "{}"},
      {.target = "/../src/ui/web/index.html"},
  };
  for (const Request& req : cases) {
    SCOPED_TRACE(req.method + " " + req.target);
    std::optional<Reply> r = Send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    // A 404 is an answer from behind the guard, so it carries "no-store", which the guard's own
    // refusals lack.
    EXPECT_EQ(r->Header("Cache-Control"), "no-store");
    EXPECT_EQ(r->Header("X-Frame-Options"), "DENY");
  }
  // GET routes answer HEAD with their headers alone.
  std::optional<Reply> head = Send({.method = "HEAD", .target = "/api/config"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(ServerTest, RunFailsAtOnceWhenThePortIsTaken) {
  // This console holds its port; a second one on the same port cannot bind.
  auto second = ui::New(store, ui::RuntimeOf(rt), ring, port);
  // The limit only bounds a Run that waits or retries; checking ctx afterwards tells such a Run
  // from one that failed by itself.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  base::Error err = second->Run(ctx);
  std::string url = "http://127.0.0.1:" + std::to_string(port);
#ifdef _WIN32
  const std::string inUse = base::OSError(10048).Message();  // WSAEADDRINUSE in the system's words
#else
  const std::string inUse = "address already in use";
#endif
  // The whole text is compared: the URL, then the address as host and port, then the system's
  // reason, which is worded differently on Windows.
  EXPECT_EQ(err.Message(),
            "config UI could not bind " + url + ": listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + inUse);
  EXPECT_FALSE(ctx.Done()) << "Run waited instead of failing";
  // The URL keeps the requested port even though the bind failed.
  EXPECT_EQ(second->URL(), url);
  // The first console is unharmed.
  std::optional<Reply> r = Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The null store, runtime and ring are enough here because the server is only asked for its URL
// and is not run. Zero is the upper edge of the range that falls back to the default.
TEST(ServerPortTest, PortBelowOneMeansTheDefault) {
  EXPECT_EQ(ui::New(nullptr, nullptr, nullptr, 0)->URL(), "http://127.0.0.1:9765");
  EXPECT_EQ(ui::New(nullptr, nullptr, nullptr, -3)->URL(), "http://127.0.0.1:9765");
}

TEST_F(ServerTest, KeepsConnectionsOpenUnlessABodyWasLeftUnread) {
  std::optional<Conn> c = Conn::Dial(port);
  ASSERT_TRUE(c);
  // Asks for keep-alive itself, since the "Connection: close" that Bytes adds would end the
  // connection before the second request.
  Request save{.method = "POST",
               .target = "/api/config",
               .headers = {{"Content-Type", "application/json"}, {"Connection", "keep-alive"}},
               .body = R"({"client_id":"one"})"};
  ASSERT_TRUE(c->Send(Bytes(save, port)));
  std::optional<Reply> first = c->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // An answer that leaves the connection open says nothing about it; the refusal further down has
  // to say "close".
  EXPECT_FALSE(first->Has("Connection"));

  // A refused request whose body nobody read ends its connection: the body
  // must not be taken for a request of its own.
  Request form{.method = "POST",
               .target = "/api/config",
               .headers = {{"Content-Type", "text/plain"}, {"Connection", "keep-alive"}},
               .body = "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"};
  ASSERT_TRUE(c->Send(Bytes(form, port)));
  std::optional<Reply> refused = c->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(refused->Header("Connection"), "close");
  // Also fails if more bytes arrive, so a second answer, made from the request hidden in the body,
  // would show up here.
  EXPECT_TRUE(c->Closed());
}

TEST_F(ServerTest, AStalledRequestHeadIsCutOff) {
  std::optional<Conn> c = Conn::Dial(port);
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  // Stops in the middle of the Host line, with no line end and no blank line, so the head stays
  // incomplete.
  ASSERT_TRUE(c->Send("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1"));
  EXPECT_TRUE(c->Closed()) << "the connection stayed open for 30 s";
  // The lower bound, 1500 - 100 = 1400 ms, shows that the time limit ended the connection and not
  // an early error on the partial head.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTestOptions.HeadTimeout - 100ms);
}

TEST_F(ServerTest, AnIdleConnectionEndsAfterTheTimeItAdvertises) {
  std::optional<Conn> c = KeptAlive();
  ASSERT_TRUE(c);
  auto start = Clock::now();
  // The 1500 ms idle limit is advertised in whole seconds, rounded down to 1, so a client that
  // goes by the header stops using the connection before the server closes it.
  EXPECT_EQ(keepAlive, "timeout=1, max=100");
  EXPECT_TRUE(c->Closed()) << "the idle connection stayed open for 30 s";
  auto idle = Clock::now() - start;
  // The clock starts after the answer was read, when the server may already be counting; the 100
  // ms of slack covers that. The accepted span is 1400 ms up to 6500 ms.
  EXPECT_GE(idle, kTestOptions.IdleTimeout - 100ms);
  EXPECT_LT(idle, kTestOptions.IdleTimeout + 5s);
}

TEST_F(ServerTest, AStalledRequestBodyIsCutOff) {
  std::optional<Conn> c = Conn::Dial(port);
  ASSERT_TRUE(c);
  auto start = Clock::now();
  // Promises 100 bytes of body and sends 13, so the server is left waiting for the other 87.
  ASSERT_TRUE(c->Send("POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"client_id\":"));
  std::optional<Reply> r = c->Read();
  // The server may answer 400 or cut the connection without a word; both pass, as long as the
  // connection ends in time and nothing is saved.
  if (r) {
    EXPECT_EQ(r->status, 400) << r->body;
  }
  EXPECT_TRUE(c->Closed()) << "the connection stayed open for 30 s";
  EXPECT_LT(Clock::now() - start, kTestOptions.BodyTimeout + 5s);
  EXPECT_EQ(rt->refreshes, 0);
}

TEST_F(ServerTest, BeyondTheCapANewConnectionReplacesTheLongestIdleOne) {
  // With limits of 20 s, a connection that closes within the first seconds was closed to make room
  // and not by a timeout. The restart comes before any dialling, because connections to the
  // earlier server would not count towards this cap.
  StartServer({.HeadTimeout = 20s, .IdleTimeout = 20s, .BodyTimeout = 20s, .ShutdownGrace = 2s, .MaxConnections = 4});
  std::vector<Conn> idle;
  for (int i = 0; i < 4; i++) {
    // Even numbers have been answered once, odd ones have sent nothing; both kinds must count as
    // idle.
    std::optional<Conn> c = i % 2 ? Conn::Dial(port) : KeptAlive();  // silent from the start, or between requests
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  // The four connections above fill the cap, so the first request needs one of them to go. Each
  // answer is due within 2 s, far below the 20 s limits, so no request can have waited for an idle
  // connection to expire.
  for (int round = 0; round < 6; round++) {
    auto start = Clock::now();
    std::optional<Reply> r = Get("/api/status");
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - start, 2s) << "round " << round;
  }
  // The oldest idle connections made room, the first of them first.
  EXPECT_TRUE(idle[0].Closed());
}

TEST_F(ServerTest, BeyondTheCapANewConnectionIsRefusedAtOnceWhenAllAreBusy) {
  StartServer({.HeadTimeout = 20s, .IdleTimeout = 20s, .BodyTimeout = 20s, .ShutdownGrace = 2s, .MaxConnections = 3});
  std::vector<Conn> busy;
  for (int i = 0; i < 3; i++) {
    std::optional<Conn> c = Conn::Dial(port);
    ASSERT_TRUE(c);
    // Having begun a request makes the connection busy, unlike the silent ones in the test above,
    // so it may not be replaced.
    ASSERT_TRUE(c->Send("GET /api/status HTTP/1.1\r\n"));  // a head that never ends
    busy.push_back(std::move(*c));
  }
  // Until the server has read those first bytes a connection still looks idle, and the extra one
  // could take its place instead of being refused.
  std::this_thread::sleep_for(200ms);  // the heads have begun
  auto start = Clock::now();
  std::optional<Conn> extra = Conn::Dial(port);
  // Connecting still succeeds; the refusal shows as the server closing the connection without an
  // answer.
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->Closed());
  EXPECT_LT(Clock::now() - start, 2s);
  // Stops the server while the three unfinished heads are still open; busy closes its ends only
  // when the test returns.
  StopRun();
}

#ifndef _WIN32  // needs tally-sim, a Linux program (the Wine end-to-end test covers the exe's Tally side)
TEST_F(ServerTest, ShutdownRefusesNewConnectionsAndLetsARequestInProgressFinish) {
  // Tally answers after 1.5 s, so the Tally test is still running when the
  // console is told to stop, and is done within the grace period.
  auto sim = testsupport::TallySim::Start({"--delay", "1500"});
  ASSERT_TRUE(sim);
  // Has to precede the Tally test, whose client is built from the stored settings.
  SetTally(sim->Port());
  std::optional<Conn> idle = Conn::Dial(port);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(Bytes({.target = "/api/config", .headers = {{"Connection", "keep-alive"}}}, port)));
  ASSERT_TRUE(idle->Read());

  std::optional<Reply> inFlight;
  // Read while the request thread may still be writing, hence atomic. inFlight is a plain value
  // and is read only after the join. Both are declared before the thread, so an assertion that
  // leaves the test early joins it while they still exist.
  std::atomic<bool> answered{false};
  std::jthread request([&] {
    inFlight = PostJSON("/api/test-tally", "{}");
    answered = true;
  });
  // Once the simulator has read the request, it is certain to be in progress when the stop begins;
  // without this wait the shutdown could come first and refuse it.
  ASSERT_TRUE(WaitForRequests(*sim, 1));

  StopRun();
  EXPECT_FALSE(runErr);
  EXPECT_FALSE(Conn::Dial(port)) << "a new connection was accepted after the shutdown began";
  EXPECT_TRUE(idle->Closed());
  // Run returns while the answer is still pending: stopping ends the listening and the idle
  // connections, and the request finishes afterwards.
  EXPECT_FALSE(answered) << "Run waited for the request in progress";

  request.join();
  ASSERT_TRUE(inFlight);
  EXPECT_EQ(inFlight->status, 200);
  EXPECT_EQ(inFlight->JSON()["ok"], true);
}
#endif

#ifndef _WIN32  // needs tally-sim, a Linux program (the Wine end-to-end test covers the exe's Tally side)
TEST_F(ServerTest, ARequestThatOutlastsTheGracePeriodIsCut) {
  auto sim = testsupport::TallySim::Start({"--hang"});
  ASSERT_TRUE(sim);
  SetTally(sim->Port());
  std::optional<Reply> inFlight;
  std::jthread request([&] { inFlight = PostJSON("/api/test-tally", "{}"); });
  // As above, the request must have reached the simulator first, or a failure to connect would
  // pass for a request that was cut.
  ASSERT_TRUE(WaitForRequests(*sim, 1));

  StopRun();
  server.reset();  // waits for the grace period, then cuts the connection
  // Joined only after the server is gone, because its cut is what ends the pending read; inFlight
  // may be read from here on.
  request.join();
  // The message is built only when the check fails, that is, when inFlight holds an answer, so
  // reading its status there is valid.
  EXPECT_FALSE(inFlight) << "the request was answered: " << inFlight->status;
}
#endif

}  // namespace
}  // namespace uitest
