// What the curl backend asks of the operating system. One header, one file
// per platform (platform_posix.cpp, platform_windows.cpp).
#pragma once

#include <optional>
#include <string>

namespace net::internal {

// What a failed connection's system error code means. Codes as curl
// reports them (CURLINFO_OS_ERRNO): errno values on Linux, Winsock codes on
// Windows.
enum class ConnectError { Refused, TimedOut, Other };
ConnectError ClassifyConnectError(long code);

// An IP address in network byte order: IPv4 in the first 4 bytes.
struct IP {
  bool v6 = false;
  unsigned char bytes[16] = {};
};
// s as an IP address: dotted-decimal IPv4, or IPv6 text without brackets.
// Nothing for any other text.
std::optional<IP> ParseIP(const std::string& s);

// Asks for huge pages behind a large answer buffer. A fresh buffer costs one
// page fault per 4 KiB page as the answer fills it, which on a virtual
// machine made holding a 32 MiB answer several times slower than receiving
// it; 2 MiB pages take a 512th of the faults. Memory is still committed only
// as the answer arrives. Only a hint: nothing where the system has no such
// pages.
void AdviseHugePages(std::string& body);

// The folder of the system's certificate authorities that an extra CA file
// adds to (hashed, as OpenSSL reads a folder); null where the TLS library
// reads the system's store itself and takes a CA file alone (Schannel).
const char* SystemCAPath();

}  // namespace net::internal
