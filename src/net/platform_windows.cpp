#include "base/platform_windows.h"

#include <ws2tcpip.h>

#include "net/platform.h"

namespace net::internal {

ConnectError ClassifyConnectError(long code) {
  if (code == WSAECONNREFUSED) return ConnectError::Refused;
  if (code == WSAETIMEDOUT) return ConnectError::TimedOut;
  return ConnectError::Other;
}

std::optional<IP> ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) return ip;
  return std::nullopt;
}

// Large pages on Windows need a privilege the agent does not hold: nothing.
void AdviseHugePages(std::string&) {}

const char* SystemCAPath() { return nullptr; }

}  // namespace net::internal
