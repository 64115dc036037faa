#include "base/text.h"
#include "base/url.h"
#include "quillmere/client.h"
#include "quillmere/internal.h"

namespace quillmere {

base::Result<net::ProxyFunc> ProxyFor(std::string_view setting, net::ProxyFunc system) {
  std::string trimmed(base::TrimSpace(setting));
  std::string lower = base::ToLower(trimmed);
  if (lower.empty() || lower == "system") return system;
  if (lower == "none" || lower == "direct") {
    return net::ProxyFunc([](const std::string&) -> base::Result<std::string> { return std::string(); });
  }
  auto u = base::ParseURL(trimmed);
  if (u && !u->host.empty() && (u->scheme == "http" || u->scheme == "https")) {
    return net::ProxyFunc([trimmed](const std::string&) -> base::Result<std::string> { return trimmed; });
  }
  return std::unexpected(
      base::Errorf("proxy {} must be \"system\", \"none\" or a full http(s):// URL", base::Quote(trimmed)));
}

net::ProxyFunc proxyOf(std::string_view setting) {
  net::ProxyFunc system = systemProxy();
  auto selection = ProxyFor(setting, system);
  return selection ? *selection : system;
}

net::ProxyFunc systemProxy() { return net::SystemProxy(); }

}  // namespace quillmere
