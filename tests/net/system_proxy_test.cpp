// The Linux system proxy: the proxy environment variables and no_proxy rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "net/http.h"

namespace {

// Both spellings of each variable are listed, so that settings of the machine running the tests
// can't leak into a case.
const char* const kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                  "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// Sets exactly the given proxy variables for its lifetime and restores the
// environment it found afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVariables) {
      // The value is copied before the variable is removed, since the pointer from getenv may not
      // survive that. A variable set to an empty string is saved too, and so stays distinct from
      // one that was not set.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnvironment() {
    // Clearing comes first because the saved map knows nothing of variables that only the test had
    // set; without it they would remain for later tests.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(SystemProxy, ChoosesByEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      // Which variable applies.
      {{}, "https://example.com/", ""},
      {{{"https_proxy", "http://p:1"}}, "https://example.com/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://example.com/", "http://p:1"},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
       "https://example.com/",
       "http://lower:1"},
      {{{"https_proxy", "http://p:1"}}, "http://example.com/", ""},
      {{{"http_proxy", "http://p:2"}}, "http://example.com/", "http://p:2"},
      {{{"HTTP_PROXY", "http://p:2"}}, "http://example.com/", "http://p:2"},
      {{{"http_proxy", "http://lower:2"}, {"HTTP_PROXY", "http://upper:2"}}, "http://example.com/", "http://lower:2"},
      {{{"http_proxy", "http://p:2"}}, "https://example.com/", ""},
      {{{"ALL_PROXY", "http://all:3"}}, "https://example.com/", "http://all:3"},
      {{{"all_proxy", "http://all:3"}, {"http_proxy", "http://p:2"}}, "http://example.com/", "http://p:2"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}}, "https://example.com/", "http://upper:1"},
      // The value's form.
      {{{"https_proxy", "proxy.corp:3128"}}, "https://example.com/", "http://proxy.corp:3128"},
      {{{"https_proxy", " https://p:443 "}}, "https://example.com/", "https://p:443"},
      {{{"https_proxy", "socks5h://p:1080"}}, "https://example.com/", "socks5h://p:1080"},
      // Loopback never goes through a proxy.
      {{{"http_proxy", "http://p:2"}}, "http://127.0.0.1:9000/", ""},
      {{{"http_proxy", "http://p:2"}}, "http://localhost:9000/", ""},
      {{{"http_proxy", "http://p:2"}}, "http://[::1]:9000/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " with " + testing::PrintToString(c.env));
    // Lives for one round of the loop, so each case starts from a cleared environment. The
    // environment belongs to the whole process, so these cases can't run in parallel threads.
    ProxyEnvironment env(c.env);
    // The chooser is created after the variables are set, so the test holds whether they are read
    // on creation or on the call.
    auto got = net::SystemProxy()(c.url);
    ASSERT_TRUE(got) << got.error().Message();
    // An empty string is a successful answer meaning a direct connection, which is different from
    // an error.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SystemProxy, NoProxyRules) {
  struct Case {
    std::string noProxy;
    std::string url;
    bool direct;
  };
  const Case cases[] = {
      {"*", "https://anything.example/", true},
      {"", "https://example.com/", false},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://www.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {"example.com", "https://example.com.evil/", false},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://a.b.example.com/", true},
      {"*.example.com", "https://a.example.com/", true},
      {"EXAMPLE.com", "https://Www.Example.COM/", true},
      {"other.org, example.com", "https://example.com/", true},
      {"other.org example.com", "https://example.com/", true},
      {"other.org,,", "https://example.com/", false},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"192.168.1.10", "https://192.168.1.10/", true},
      {"192.168.1.10", "https://192.168.1.11/", false},
      {"192.168.0.0/16", "https://192.168.7.7/", true},
      {"192.168.0.0/16", "https://192.169.0.1/", false},
      {"10.0.0.0/8", "https://example.com/", false},
      {"fd00::/8", "https://[fd00::1]/", true},
      {"[fd00::1]:8443", "https://[fd00::1]:8443/", true},
      {"fd00::1", "https://[fd00::2]/", false},
      {"example.com", "https://93.184.216.34/", false},
  };
  for (const Case& c : cases) {
    // Both spellings must follow the same rules, so each case runs once with either.
    for (const char* variable : {"no_proxy", "NO_PROXY"}) {
      SCOPED_TRACE(std::string(variable) + "=" + c.noProxy + " for " + c.url);
      ProxyEnvironment env({{"https_proxy", "http://p:1"}, {variable, c.noProxy}});
      auto got = net::SystemProxy()(c.url);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.direct ? "" : "http://p:1");
    }
  }
}

TEST(SystemProxy, LowerCaseNoProxyWins) {
  // The two lists are not merged: b.example stands only in the upper-case one, which is ignored as
  // soon as the lower-case one has a value.
  ProxyEnvironment env({{"https_proxy", "http://p:1"}, {"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}});
  EXPECT_EQ(net::SystemProxy()("https://a.example/").value(), "");
  EXPECT_EQ(net::SystemProxy()("https://b.example/").value(), "http://p:1");
}

TEST(SystemProxy, UnusableProxyFailsTheRequest) {
  ProxyEnvironment env(std::map<std::string, std::string>{{"https_proxy", "ftp://p:21"}});
  auto got = net::SystemProxy()("https://example.com/");
  // A bad setting is reported instead of falling back to a direct connection, which would bypass a
  // proxy the user had asked for.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(invalid proxy address "ftp://p:21": unsupported proxy scheme "ftp")");
}

}  // namespace
