// The system proxy on Linux: the conventional environment variables, read at
// every request, with the rules curl applies to them.
//
//   https URLs: https_proxy, then HTTPS_PROXY; http URLs: http_proxy, then
//   HTTP_PROXY; either falls back to all_proxy, then ALL_PROXY. An empty
//   variable counts as unset; a value without a scheme means http://.
//   no_proxy (or NO_PROXY) lists hosts that connect directly: "*" for all, or
//   entries separated by commas or blanks: a host name (matching itself and
//   every name under it; a leading "." or "*." is ignored), an IP address, or
//   an address block in CIDR form, each optionally with ":port".
//
// Loopback destinations (localhost, 127.0.0.0/8, ::1) always connect
// directly: a proxy elsewhere cannot reach this computer's loopback.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "base/text.h"
#include "net/http.h"
#include "net/internal.h"

namespace net {

namespace {

using internal::LowerASCII;

// The first of these variables that is set and not empty.
std::string environment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

struct Destination {
  std::string scheme;
  std::string host;  // lower case, without brackets or a trailing dot
  long port = 0;
};

std::optional<Destination> destinationOf(const std::string& url) {
  internal::InitCurl();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  Destination d;
  d.scheme = scheme ? LowerASCII(scheme) : "";
  d.host = host ? LowerASCII(host) : "";
  d.port = port ? std::strtol(port, nullptr, 10) : 0;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  if (d.host.size() >= 2 && d.host.front() == '[' && d.host.back() == ']') d.host = d.host.substr(1, d.host.size() - 2);
  if (d.host.ends_with('.')) d.host.pop_back();
  if ((d.scheme != "http" && d.scheme != "https") || d.host.empty()) return std::nullopt;
  return d;
}

// An IP address in network byte order; IPv4 in the first 4 bytes.
struct IP {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<IP> parseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return ip;
}

bool samePrefix(const IP& a, const IP& b, int bits) {
  if (a.family != b.family) return false;
  const int width = a.family == AF_INET ? 32 : 128;
  bits = std::clamp(bits, 0, width);
  const int whole = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  if (const int rest = bits % 8; rest != 0) {
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
  }
  return true;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  std::optional<IP> ip = parseIP(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const IP v6loopback = *parseIP("::1");
  return samePrefix(*ip, v6loopback, 128);
}

// One no_proxy entry against the destination.
bool entryMatches(std::string_view entry, const Destination& d) {
  std::string name;
  long port = 0;
  if (entry.starts_with('[')) {  // [v6] or [v6]:port
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.starts_with(':')) port = std::strtol(std::string(rest.substr(1)).c_str(), nullptr, 10);
  } else if (std::ranges::count(entry, ':') == 1) {  // host:port (a bare v6 address has more colons)
    const size_t colon = entry.find(':');
    name = entry.substr(0, colon);
    port = std::strtol(std::string(entry.substr(colon + 1)).c_str(), nullptr, 10);
  } else {
    name = entry;
  }
  if (port != 0 && port != d.port) return false;

  if (std::optional<IP> host = parseIP(d.host)) {
    // An IP destination matches addresses and address blocks only.
    int bits = host->family == AF_INET ? 32 : 128;
    if (const size_t slash = name.find('/'); slash != std::string::npos) {
      bits = std::atoi(name.c_str() + slash + 1);
      name.resize(slash);
    }
    std::optional<IP> ip = parseIP(name);
    return ip && samePrefix(*host, *ip, bits);
  }
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  return d.host == name ||
         (d.host.size() > name.size() && d.host.ends_with(name) && d.host[d.host.size() - name.size() - 1] == '.');
}

bool bypassed(const std::string& noProxy, const Destination& d) {
  const std::string list = LowerASCII(noProxy);
  if (base::TrimSpace(list) == "*") return true;
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of(", \t", i);
    std::string_view entry = std::string_view(list).substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (entry == "*" || (!entry.empty() && entryMatches(entry, d))) return true;
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return false;
}

base::Result<std::string> proxyURL(std::string value) {
  value = std::string(base::TrimSpace(value));
  const size_t sep = value.find("://");
  if (sep == std::string::npos) return "http://" + value;
  const std::string scheme = LowerASCII(value.substr(0, sep));
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::ranges::find(kSchemes, scheme) == std::end(kSchemes)) {
    return std::unexpected(
        base::Errorf("invalid proxy address {}: unsupported proxy scheme {}", base::Quote(value), base::Quote(scheme)));
  }
  return value;
}

}  // namespace

ProxyFunc SystemProxy() {
  return [](const std::string& url) -> base::Result<std::string> {
    std::optional<Destination> d = destinationOf(url);
    if (!d || isLoopback(d->host)) return std::string();
    std::string proxy =
        d->scheme == "https" ? environment({"https_proxy", "HTTPS_PROXY"}) : environment({"http_proxy", "HTTP_PROXY"});
    if (proxy.empty()) proxy = environment({"all_proxy", "ALL_PROXY"});
    if (proxy.empty() || bypassed(environment({"no_proxy", "NO_PROXY"}), *d)) return std::string();
    return proxyURL(std::move(proxy));
  };
}

}  // namespace net
