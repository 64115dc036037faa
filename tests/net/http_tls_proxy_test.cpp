// HTTPS with a certificate authority of the test's own, and requests through
// a real HTTP proxy (tinyproxy): forwarded for http, tunnelled for https.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/text.h"
#include "net/http.h"
#include "support/fixtures.h"
#include "support/raw_server.h"

namespace {

using testsupport::HTTPAnswer;
using testsupport::RawServer;

// A cpp-httplib HTTPS server on 127.0.0.1 with a certificate from a fresh
// test authority; GET / answers "secure".
class HTTPSServer {
 public:
  // The initialisers depend on each other: the directory must exist before the certificate files
  // are written into it, and those files before the TLS server loads them.
  HTTPSServer() : pki_(testsupport::MakeTestPKI(dir_.Path())), server_(pki_.certFile.c_str(), pki_.keyFile.c_str()) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    // Binding happens in the constructor, before the thread starts, so the port is known and the
    // URL is valid as soon as the object exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~HTTPSServer() {
    // Stopping comes first because it makes the listening call return; joining a thread that still
    // listens would block forever.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Port() const { return port_; }
  const std::string& CAFile() const { return pki_.caFile; }

 private:
  // Members are initialised in this order, whatever the constructor's list says, so moving one
  // breaks the chain from directory to certificate to server.
  testsupport::TempDir dir_;
  testsupport::TestPKI pki_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::jthread thread_;
};

// Keeps its own copy of the address, so the returned function may outlive the argument. It ignores
// the requested URL, which sends even loopback targets through the proxy.
net::ProxyFunc always(const std::string& proxy) {
  return [proxy](const std::string&) -> base::Result<std::string> { return proxy; };
}

// Gives null when the error carries no transport detail, so the tests check the pointer before
// they read through it.
const net::TransportError* detailOf(const base::Error& err) { return base::As<net::TransportError>(err); }

TEST(HTTPS, TrustsTheExtraAuthorityBesideTheSystemOnes) {
  HTTPSServer server;
  // The extra authority is what makes this succeed: the next test contacts the same kind of server
  // without it and is refused.
  auto resp = net::NewClient({.caFile = server.CAFile()})->Do({}, {.url = server.URL()});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "secure");
}

TEST(HTTPS, RefusesAnUnknownAuthorityBeforeSendingAnything) {
  HTTPSServer server;
  int connectedCalls = 0;
  auto resp = net::NewClient({})->Do({}, {.url = server.URL()}, {.onConnected = [&] { ++connectedCalls; }});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("GET " + base::Quote(server.URL()) + ": tls: "))
      << resp.error().Message();
  ASSERT_NE(detailOf(resp.error()), nullptr);
  EXPECT_EQ(detailOf(resp.error())->kind, net::FailureKind::TLS);
  // The TCP connection was made, yet this stays false: for https, being connected includes a
  // completed TLS handshake. The callback count below follows the same rule.
  EXPECT_FALSE(detailOf(resp.error())->connected);
  EXPECT_EQ(connectedCalls, 0);
}

TEST(HTTPProxy, ForwardsAnHTTPRequestAsGiven) {
  // A raw server in the proxy's place shows what the client sends a proxy.
  RawServer proxy(testsupport::Answer(HTTPAnswer(200, "via proxy")));
  auto client = net::NewClient({.proxy = always(proxy.URL(""))});
  // The target is never contacted, since the raw server answers in its place. What matters is that
  // the request line carries the full URL instead of just "/x".
  auto resp = client->Do({}, {.method = "POST", .url = "http://127.0.0.1:9/x", .headers = {{"X-A", "1"}}, .body = "b"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const testsupport::RawRequest seen = proxy.Requests()[0];
  EXPECT_EQ(seen.target, "http://127.0.0.1:9/x");
  std::vector<std::string> names;
  for (const auto& [k, v] : seen.headers) names.push_back(k);
  std::ranges::sort(names);
  // An exact list also rules out additions such as Proxy-Connection, User-Agent or Accept.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Host", "X-A"})) << seen.head;
}

TEST(HTTPProxy, ThroughTinyproxy) {
  auto tinyproxy = testsupport::TinyProxy::Start();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed";
  // Builds a fresh client per call, so the plain and the tunnelled request can't share a
  // connection or a trust setting.
  auto client = [&](std::string caFile) {
    return net::NewClient({.proxy = always(tinyproxy->URL()), .caFile = std::move(caFile)});
  };

  RawServer plain(testsupport::Answer(HTTPAnswer(200, "plain")));
  auto forwarded = client("")->Do({}, {.method = "POST", .url = plain.URL("/p"), .body = "x"});
  ASSERT_TRUE(forwarded) << forwarded.error().Message();
  EXPECT_EQ(forwarded->body, "plain");
  ASSERT_EQ(plain.Requests().size(), 1u);
  // The client sends no Via header of its own, so finding one at the destination proves that the
  // request passed through the proxy.
  EXPECT_NE(plain.Requests()[0].Header("Via").find("tinyproxy"), std::string::npos) << plain.Requests()[0].head;

  HTTPSServer secure;
  // The client checks the destination's certificate through the tunnel, so it needs that server's
  // authority just as on a direct connection.
  auto tunnelled = client(secure.CAFile())->Do({}, {.url = secure.URL()});
  ASSERT_TRUE(tunnelled) << tunnelled.error().Message();
  EXPECT_EQ(tunnelled->body, "secure");
  // Inside the tunnel the proxy sees only encrypted bytes and can't add a Via header, so its log
  // has to supply the proof.
  EXPECT_NE(tinyproxy->Log().find("CONNECT 127.0.0.1:" + std::to_string(secure.Port())), std::string::npos)
      << tinyproxy->Log();
}

TEST(HTTPProxy, AFailedTunnelIsAProxyFailureBeforeConnecting) {
  auto tinyproxy = testsupport::TinyProxy::Start();
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed";
  int connectedCalls = 0;
  // Port 9 (discard) on loopback has no listener here: the proxy cannot connect.
  auto resp =
      net::NewClient({.proxy = always(tinyproxy->URL())})->Do({}, {.url = "https://127.0.0.1:9/"}, {.onConnected = [&] {
                                                                ++connectedCalls;
                                                              }});
  ASSERT_FALSE(resp);
  // Only the start is compared, which leaves the status code chosen by the proxy open.
  EXPECT_TRUE(resp.error().Message().starts_with(R"(GET "https://127.0.0.1:9/": proxy refused the tunnel: HTTP )"))
      << resp.error().Message();
  ASSERT_NE(detailOf(resp.error()), nullptr);
  EXPECT_EQ(detailOf(resp.error())->kind, net::FailureKind::Proxy);
  // Reaching the proxy does not count as connected. No byte of the request itself has gone out, so
  // the failure is reported like one before connecting.
  EXPECT_FALSE(detailOf(resp.error())->connected);
  EXPECT_EQ(connectedCalls, 0);
}

}  // namespace
