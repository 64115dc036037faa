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

using internal::Destination;
using internal::IP;
using internal::LowerASCII;

// The first of these variables that is set and not empty.
std::string environment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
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

  if (std::optional<IP> host = internal::ParseIP(d.host)) {
    // An IP destination matches addresses and address blocks only.
    int bits = host->v6 ? 128 : 32;
    if (const size_t slash = name.find('/'); slash != std::string::npos) {
      bits = std::atoi(name.c_str() + slash + 1);
      name.resize(slash);
    }
    std::optional<IP> ip = internal::ParseIP(name);
    return ip && internal::SamePrefix(*host, *ip, bits);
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

}  // namespace

ProxyFunc SystemProxy() {
  return [](const std::string& url) -> base::Result<std::string> {
    std::optional<Destination> d = internal::DestinationOf(url);
    if (!d || internal::IsLoopback(d->host)) return std::string();
    std::string proxy =
        d->scheme == "https" ? environment({"https_proxy", "HTTPS_PROXY"}) : environment({"http_proxy", "HTTP_PROXY"});
    if (proxy.empty()) proxy = environment({"all_proxy", "ALL_PROXY"});
    if (proxy.empty() || bypassed(environment({"no_proxy", "NO_PROXY"}), *d)) return std::string();
    return internal::ProxyURL(std::move(proxy));
  };
}

}  // namespace net
