// Internal to the net package: what its source files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/platform.h"

namespace net::internal {

// Watches a request body go out (DoOptions::uploadStall, minUploadRate):
// each span of `period` must move at least max(1, rate x period) bytes
// until all `total` are out. A zero period watches nothing.
class UploadWatch {
 public:
  UploadWatch(std::chrono::nanoseconds period, int64_t minRate, int64_t total);
  // Checks the body's progress with `sent` bytes out so far: a time-out
  // error ("the upload stalled: ...") when a span moved too little. Shortens
  // wait to the end of the current span.
  base::Error Check(int64_t sent, std::chrono::milliseconds& wait);

 private:
  const std::chrono::nanoseconds period_;
  const int64_t total_;
  const int64_t need_;
  base::Clock::time_point spanStart_;
  int64_t spanSent_ = 0;
  bool done_ = false;
};

// Initialises libcurl for the process, once, whichever thread comes first.
void InitCurl();

// Header names, schemes and host names compare without regard to ASCII case.
char LowerASCII(char c);
std::string LowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Where a request goes, as the proxy choice sees it.
struct Destination {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without brackets or a trailing dot
  long port = 0;       // the scheme's default port when the URL names none
};
// The destination of an http or https URL with a host; nothing otherwise.
std::optional<Destination> DestinationOf(const std::string& url);

// True when the first bits of a and b agree (both of one family).
bool SamePrefix(const IP& a, const IP& b, int bits);

// localhost, 127.0.0.0/8 and ::1: a proxy elsewhere cannot reach this
// computer's loopback, so these always connect directly.
bool IsLoopback(const std::string& host);

// A proxy named by the system's settings as a URL for curl: "http://" in
// front when it names no scheme; a scheme curl cannot use is an error.
base::Result<std::string> ProxyURL(std::string value);

// Windows' proxy settings (proxy_windows.cpp), read the way Windows reads
// them. The proxy for a request of this scheme from a list such as
// "host:port", "http=host:port;https=host:port" or "socks=host:port": the
// entry for the scheme, else one for every scheme, else a SOCKS one; ""
// when none applies.
base::Result<std::string> ProxyFromList(std::string_view list, std::string_view scheme);
// True when a bypass list sends the destination directly: "<local>" for
// names without a dot, else patterns with '*', each optionally with a
// scheme in front and a port behind ("*.corp.example", "10.*",
// "http://intranet:8080"). Entries are separated by semicolons or blanks.
bool BypassedBy(std::string_view list, const Destination& d);

}  // namespace net::internal
