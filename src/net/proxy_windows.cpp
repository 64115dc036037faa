// The system proxy on Windows: what WinHTTP's proxy API names for the URL,
// asked at every request and handed to curl.
//
//   1. The user's Internet settings (WinHttpGetIEProxyConfigForCurrentUser):
//      automatic detection (WPAD) and an automatic configuration script
//      (PAC) through WinHttpGetProxyForUrl; when neither decides, the
//      static proxy with its bypass list.
//   2. When the user's settings name no proxy at all (a service running as
//      LocalSystem has none of its own): the computer's WinHTTP proxy
//      (WinHttpGetDefaultProxyConfiguration, "netsh winhttp set proxy").
//
// Loopback destinations always connect directly: a proxy elsewhere cannot
// reach this computer's loopback.
#include "base/platform_windows.h"

#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "net/http.h"
#include "net/internal.h"

namespace net {

namespace {

using internal::Destination;

// How long a failed automatic detection is not tried again: on a network
// without WPAD every request would wait for it anew.
constexpr auto kDetectRetry = std::chrono::minutes(5);
// Bounds the download of a configuration script.
constexpr int kScriptTimeoutMS = 10'000;

std::atomic<int64_t> detectFailedAt{0};  // steady clock, in ns; 0: never

// A string that WinHTTP allocated, as UTF-8; the string is freed.
std::string take(LPWSTR& s) {
  if (s == nullptr) return {};
  std::string out = base::win::Narrow(s);
  GlobalFree(s);
  s = nullptr;
  return out;
}

// The one WinHTTP session that proxy scripts are fetched and run in; it
// lives as long as the process.
HINTERNET session() {
  static HINTERNET h = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    h = WinHttpOpen(L"quillmere-tally-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (h) WinHttpSetTimeouts(h, kScriptTimeoutMS, kScriptTimeoutMS, kScriptTimeoutMS, kScriptTimeoutMS);
  });
  return h;
}

// A named proxy for the destination, or direct when the bypass list says so.
base::Result<std::string> chosen(const std::string& proxy, const std::string& bypass, const Destination& d) {
  if (internal::BypassedBy(bypass, d)) return std::string();
  return internal::ProxyFromList(proxy, d.scheme);
}

// What automatic detection and a configuration script decide for the URL;
// nothing when neither could decide (no WPAD on this network, a script that
// cannot be fetched), and the static settings then apply.
std::optional<base::Result<std::string>> automatic(const std::string& url, const Destination& d, bool detect,
                                                   const std::string& script) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t failed = detectFailedAt.load();
  if (detect && failed != 0 && std::chrono::nanoseconds(now - failed) < kDetectRetry) detect = false;
  WINHTTP_AUTOPROXY_OPTIONS o{};
  std::wstring scriptW = base::win::Wide(script);
  if (!script.empty()) {
    o.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = scriptW.c_str();
  }
  if (detect) {
    o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  HINTERNET h = session();
  if (o.dwFlags == 0 || h == nullptr) return std::nullopt;
  o.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(h, base::win::Wide(url).c_str(), &o, &info)) {
    if (detect && GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED) detectFailedAt = now;
    return std::nullopt;
  }
  std::string proxy = take(info.lpszProxy), bypass = take(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.empty()) return std::string();  // DIRECT
  return chosen(proxy, bypass, d);
}

base::Result<std::string> systemProxyFor(const std::string& url, const Destination& d) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    std::string proxy = take(ie.lpszProxy), bypass = take(ie.lpszProxyBypass), script = take(ie.lpszAutoConfigUrl);
    if (ie.fAutoDetect || !script.empty()) {
      if (auto decided = automatic(url, d, ie.fAutoDetect, script)) return *decided;
    }
    if (!proxy.empty()) return chosen(proxy, bypass, d);
  }
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    std::string proxy = take(machine.lpszProxy), bypass = take(machine.lpszProxyBypass);
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty()) return chosen(proxy, bypass, d);
  }
  return std::string();
}

}  // namespace

ProxyFunc SystemProxy() {
  return [](const std::string& url) -> base::Result<std::string> {
    std::optional<Destination> d = internal::DestinationOf(url);
    if (!d || internal::IsLoopback(d->host)) return std::string();
    return systemProxyFor(url, *d);
  };
}

}  // namespace net
