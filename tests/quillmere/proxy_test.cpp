// Proxy selection, and traffic through a real HTTP proxy.
#include "quillmere/internal.h"
#include "sim_fixture.h"
#include "support/env.h"
#include "support/fixtures.h"

namespace quillmere_test {
namespace {

// Checks how a proxy setting turns into a function from request URL to proxy URL, where an empty
// string means a direct connection, and then sends real pings and looks for them in tinyproxy's
// log. ProxyFor reports an unusable setting as an error, while proxyOf falls back to the
// computer's own proxy. The fixture takes over the proxy variables before it starts tinyproxy and
// the simulator, so a test can set its own system proxy.
constexpr const char* kSystemProxy = "http://system-proxy.example:8080";

// Turns either outcome into one string for EXPECT_EQ. The prefix keeps a failure from matching a
// proxy URL or the empty string of a direct connection.
std::string chosen(const net::ProxyFunc& selection, const std::string& url) {
  auto proxy = selection(url);
  return proxy ? *proxy : "error: " + proxy.error().Message();
}

TEST(ProxyFor, ChoosesBySetting) {
  // Gives the same answer for every URL, so the table does not depend on the environment of the
  // computer.
  net::ProxyFunc system = [](const std::string&) -> base::Result<std::string> { return kSystemProxy; };
  struct Case {
    const char* setting;
    const char* want;
  };
  // The setting is trimmed, and the keywords match in any case. A full URL is otherwise kept as
  // written, with its credentials, capitals and trailing slash.
  const Case cases[] = {
      {"", kSystemProxy},
      {"  System\t", kSystemProxy},
      {"SYSTEM", kSystemProxy},
      {"none", ""},
      {"DIRECT", ""},
      {" None ", ""},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {" https://user:pw@proxy.example ", "https://user:pw@proxy.example"},
      {"HTTP://Proxy.Example:3128/", "HTTP://Proxy.Example:3128/"},
  };
  for (const Case& c : cases) {
    auto selection = quillmere::ProxyFor(c.setting, system);
    ASSERT_TRUE(selection) << c.setting << ": " << selection.error().Message();
    EXPECT_EQ(chosen(*selection, "https://erp.example.com/backend"), c.want) << c.setting;
  }

  // The messages quote the setting after trimming, so " proxy.example:3128 " appears without its
  // spaces. A control byte is shown as an escape.
  const std::pair<const char*, const char*> bad[] = {
      {"socks5://proxy.example:1080",
       R"(proxy "socks5://proxy.example:1080" must be "system", "none" or a full http(s):// URL)"},
      {"http://", R"(proxy "http://" must be "system", "none" or a full http(s):// URL)"},
      {" proxy.example:3128 ", R"(proxy "proxy.example:3128" must be "system", "none" or a full http(s):// URL)"},
      {"http://proxy example", R"(proxy "http://proxy example" must be "system", "none" or a full http(s):// URL)"},
      {"http://proxy:port", R"(proxy "http://proxy:port" must be "system", "none" or a full http(s):// URL)"},
      {"pro\x01xy", R"(proxy "pro\x01xy" must be "system", "none" or a full http(s):// URL)"},
  };
  for (auto [setting, want] : bad) {
    auto selection = quillmere::ProxyFor(setting, system);
    ASSERT_FALSE(selection) << setting;
    EXPECT_EQ(selection.error().Message(), want);
  }
}

// Runs a test with tinyproxy up and the proxy variables of the environment
// under the test's control (restored afterwards).
class ProxyTest : public SimTest {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.push_back(std::make_unique<testsupport::EnvGuard>(name, nullptr));
    }
    proxy = testsupport::TinyProxy::Start();
    // The skip returns before SimTest::SetUp, so sim stays null; googletest then does not run the
    // test body.
    if (!proxy) GTEST_SKIP() << "tinyproxy is not installed";
    SimTest::SetUp();
  }

  // The computer's own proxy, as Linux programs read it.
  void SetSystemProxy(const std::string& url) {
    // Plain setenv is enough here, since the guards taken in SetUp restore the earlier values. The
    // last argument lets it overwrite a value.
    for (const char* name : {"http_proxy", "https_proxy"}) setenv(name, url.c_str(), 1);
  }

  // NewClient always passes "none", so these tests need their own way to build a client with a
  // setting.
  std::shared_ptr<quillmere::Client> ClientWithProxy(const std::string& setting) {
    return quillmere::New(sim->URL(), kClientID, kSecret, kUserAgent, setting, 0s, {.caFile = sim->CAFile()});
  }

  std::string PortText() const { return "127.0.0.1:" + std::to_string(sim->Port()); }

  std::unique_ptr<testsupport::TinyProxy> proxy;

 private:
  std::vector<std::unique_ptr<testsupport::EnvGuard>> env_;
};

TEST_F(ProxyTest, PlainHTTPGoesThroughTheProxy) {
  auto ping = ClientWithProxy(proxy->URL())->Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().Message();
  // A client talking to an HTTP proxy puts the absolute URL in the request line, so this text in
  // the log shows the ping went through it.
  EXPECT_NE(proxy->Log().find("GET http://" + PortText() + "/backend/tally-agent/ping"), std::string::npos)
      << proxy->Log();
}

TEST_F(ProxyTest, NoneConnectsDirectly) {
  // With a working system proxy in place, a ping missing from its log shows that "none" overrides
  // it.
  SetSystemProxy(proxy->URL());
  auto ping = ClientWithProxy("none")->Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(proxy->Log().find(PortText()), std::string::npos) << proxy->Log();
}

TEST_F(ProxyTest, SystemAndUnusableSettingsFollowTheComputersProxy) {
  SetSystemProxy(proxy->URL());
  setenv("no_proxy", "intranet.example", 1);
  // The loopback simulator is always reached directly under the system
  // selection, so the selection is asked about outside addresses.
  for (const char* setting : {"", "system", "socks5://127.0.0.1:1080", "http://", "proxy.example:3128"}) {
    net::ProxyFunc selection = quillmere::proxyOf(setting);
    EXPECT_EQ(chosen(selection, "https://erp.example.com/backend"), proxy->URL()) << setting;
    EXPECT_EQ(chosen(selection, "http://erp.example.com/backend"), proxy->URL()) << setting;
    EXPECT_EQ(chosen(selection, "https://intranet.example/backend"), "") << setting;
  }
  // The system proxy is still set, so these show that a usable explicit setting wins over it.
  EXPECT_EQ(chosen(quillmere::proxyOf("none"), "https://erp.example.com/backend"), "");
  EXPECT_EQ(chosen(quillmere::proxyOf("http://other.example:3128"), "https://erp.example.com/"),
            "http://other.example:3128");

  // And a client built with a bad setting still works.
  auto ping = ClientWithProxy("socks5://127.0.0.1:1080")->Ping(ctx);
  EXPECT_TRUE(ping) << ping.error().Message();
}

class TLSProxyTest : public ProxyTest {
  std::vector<std::string> SimArgs() const override { return {"--tls"}; }
};

TEST_F(TLSProxyTest, HTTPSTunnelsThroughCONNECT) {
  auto ping = ClientWithProxy(proxy->URL())->Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().Message();
  // For HTTPS the proxy is asked for a tunnel to host and port and does not see the path, so the
  // log is searched for CONNECT instead of the ping URL.
  EXPECT_NE(proxy->Log().find("CONNECT " + PortText()), std::string::npos) << proxy->Log();
}

}  // namespace
}  // namespace quillmere_test
