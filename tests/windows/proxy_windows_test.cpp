// The system proxy on Windows: the user's Internet settings as WinHTTP reads
// them from the registry (this test writes them in the test's Wine prefix,
// and puts back what was there), a PAC script served on loopback, the static
// proxy with its bypass list, and loopback always direct.
#include <winsock2.h>  // before windows.h, which would otherwise bring the old winsock.h

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http.h"
#include "support/http_server.h"

namespace {

constexpr wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kValue[] = L"DefaultConnectionSettings";

// The Internet settings of the current user for one test: flags (2: a
// static proxy, 4: a configuration script, 8: automatic detection) and
// the three strings, in the layout Windows stores them.
class InternetSettings {
 public:
  InternetSettings(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& script) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size, '\0');
      RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(old_->data()), &size);
    }
    std::string blob;
    auto dword = [&](DWORD v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
    dword(0x46);  // the layout's version
    dword(1);     // a change counter
    dword(flags | 1);
    for (const std::string* s : {&proxy, &bypass, &script}) {
      dword(static_cast<DWORD>(s->size()));
      blob += *s;
    }
    blob.append(32, '\0');
    RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                   static_cast<DWORD>(blob.size()));
  }
  ~InternetSettings() {
    if (old_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(old_->data()),
                     static_cast<DWORD>(old_->size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

 private:
  HKEY key_ = nullptr;
  std::optional<std::string> old_;
};

std::string proxyFor(const std::string& url) {
  auto p = net::SystemProxy()(url);
  return p ? *p : "error: " + p.error().Message();
}

TEST(SystemProxyWindows, AConfigurationScriptOnLoopbackDecides) {
  testsupport::ScriptedServer pac([](httplib::Server& s) {
    s.Get("/proxy.pac", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(
          "function FindProxyForURL(url, host) {\n"
          "  if (shExpMatch(host, \"*.direct.example\")) return \"DIRECT\";\n"
          "  return \"PROXY 127.0.0.1:3128\";\n"
          "}\n",
          "application/x-ns-proxy-autoconfig");
    });
  });
  InternetSettings settings(4, "", "", pac.URL() + "/proxy.pac");
  EXPECT_EQ(proxyFor("http://tally.example:9000/"), "http://127.0.0.1:3128");
  EXPECT_EQ(proxyFor("https://erp.example.com/t"), "http://127.0.0.1:3128");
  EXPECT_EQ(proxyFor("http://a.direct.example/"), "");
  EXPECT_EQ(proxyFor("http://127.0.0.1:9000/"), "");  // loopback never asks
  EXPECT_EQ(proxyFor("http://localhost:9000/"), "");
}

TEST(SystemProxyWindows, TheStaticProxyWithItsBypassList) {
  InternetSettings settings(2, "http=web.proxy:8080;https=tls.proxy:8443", "*.corp.example;<local>;10.*", "");
  struct Case {
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {"http://erp.example.com/", "http://web.proxy:8080"},
      {"https://erp.example.com/", "http://tls.proxy:8443"},
      {"https://x.corp.example/", ""},
      {"http://intranet/", ""},
      {"http://10.1.2.3:9000/", ""},
      {"http://[::1]:9000/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyFor(c.url), c.proxy) << c.url;
}

TEST(SystemProxyWindows, AScriptThatCannotBeFetchedFallsBackToTheStaticProxy) {
  InternetSettings settings(2 | 4, "one.proxy:3128", "", "http://127.0.0.1:1/none.pac");
  EXPECT_EQ(proxyFor("http://erp.example.com/"), "http://one.proxy:3128");
}

}  // namespace
