/*
 * Answers the curl backend's platform questions with stateless POSIX calls, so they can run in any
 * order.
 */
#include <arpa/inet.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "net/platform.h"

namespace net::internal {

ConnectError ClassifyConnectError(long code) {
  if (code == ECONNREFUSED) return ConnectError::Refused;
  if (code == ETIMEDOUT) return ConnectError::TimedOut;
  return ConnectError::Other;
}

std::optional<IP> ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) return ip;
  ip.v6 = true;
  // Success writes all 16 bytes, so nothing from the IPv4 attempt remains.
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) return ip;
  return std::nullopt;
}

void AdviseHugePages(std::string& body) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = 2 << 20;
  // This 8 MiB floor also keeps capacity minus lead, which is under 2 MiB, from wrapping.
  if (body.capacity() < 4 * kHugePage) return;
  // The whole huge pages inside the buffer: from its first 2 MiB boundary
  // to its last.
  const uintptr_t start = reinterpret_cast<uintptr_t>(body.data());
  // A 9 MiB buffer starting 0.5 MiB past a boundary gets lead 1.5 MiB and whole 6 MiB.
  const uintptr_t lead = (kHugePage - start % kHugePage) % kHugePage;
  const uintptr_t whole = (body.capacity() - lead) & ~(kHugePage - 1);
  if (whole > 0) ::madvise(body.data() + lead, whole, MADV_HUGEPAGE);
#else
  (void)body;
#endif
}

const char* SystemCAPath() { return "/etc/ssl/certs"; }

}  // namespace net::internal
