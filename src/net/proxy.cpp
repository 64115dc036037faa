// What the proxy choice of every platform shares: where a request goes, and
// which destinations never go through a proxy.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "net/internal.h"

namespace net::internal {

namespace {

// Splits a WinHTTP list at semicolons and white space, leaving out empty
// entries.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of("; \t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// '*' matches any run of characters, everything else itself.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<Destination> DestinationOf(const std::string& url) {
  InitCurl();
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

bool SamePrefix(const IP& a, const IP& b, int bits) {
  if (a.v6 != b.v6) return false;
  const int width = a.v6 ? 128 : 32;
  bits = std::clamp(bits, 0, width);
  const int whole = bits / 8;
  if (std::memcmp(a.bytes, b.bytes, whole) != 0) return false;
  if (const int rest = bits % 8; rest != 0) {
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
  }
  return true;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  std::optional<IP> ip = ParseIP(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static const IP v6loopback = *ParseIP("::1");
  return SamePrefix(*ip, v6loopback, 128);
}

base::Result<std::string> ProxyURL(std::string value) {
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

// The proxy list entry for a request of this scheme, as Windows reads
// "host:port", "http=host:port;https=host:port" or "socks=host:port": the
// entry for the scheme, else one for every scheme, else a SOCKS one.
base::Result<std::string> ProxyFromList(std::string_view list, std::string_view scheme) {
  std::string general, socks;
  for (std::string_view entry : entries(list)) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (general.empty()) general = entry;
      continue;
    }
    const std::string which = LowerASCII(entry.substr(0, eq));
    std::string_view server = entry.substr(eq + 1);
    if (server.empty()) continue;
    if (which == scheme) return ProxyURL(std::string(server));
    if (which == "socks" && socks.empty()) socks = "socks4://" + std::string(server);
  }
  if (!general.empty()) return ProxyURL(general);
  if (!socks.empty()) return socks;
  return std::string();
}

// True when the bypass list sends the destination directly: "<local>" for
// names without a dot, else patterns with '*', each optionally with a
// scheme in front and a port behind ("*.corp.example", "10.*",
// "http://intranet:8080").
bool BypassedBy(std::string_view list, const Destination& d) {
  const std::string lower = LowerASCII(list);
  for (std::string_view entry : entries(lower)) {
    if (entry == "<local>") {
      if (d.host.find('.') == std::string::npos && d.host.find(':') == std::string::npos) return true;
      continue;
    }
    if (entry.starts_with('<')) continue;  // <-loopback> and the like: loopback is direct anyway
    if (size_t sep = entry.find("://"); sep != std::string_view::npos) {
      if (entry.substr(0, sep) != d.scheme) continue;
      entry.remove_prefix(sep + 3);
    }
    if (size_t colon = entry.rfind(':');
        colon != std::string_view::npos && entry.find(']') == std::string_view::npos && entry.find(':') == colon) {
      std::string_view port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
      if (port != "*" && port != std::to_string(d.port)) continue;
    }
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty() && wildcardMatch(entry, d.host)) return true;
  }
  return false;
}

}  // namespace net::internal
