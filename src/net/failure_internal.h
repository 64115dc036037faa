// What a failed transfer of the curl backend was (failure.cpp): its kind and
// the cause that its error text gives.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"
#include "net/http.h"

namespace net::internal {

// What is known of a transfer that curl ended with an error: curl's result
// and what curl and the transfer's callbacks recorded on the way.
struct FailedTransfer {
  CURLcode code = CURLE_OK;
  const char* errbuf = "";  // curl's own text for it (CURLOPT_ERRORBUFFER); "" when it wrote none
  long osErrno = 0;         // the system's error for the connection (CURLINFO_OS_ERRNO)
  long tunnelStatus = 0;    // the proxy's answer to CONNECT (CURLINFO_HTTP_CONNECTCODE); 0 when none came
  bool peerKnown = false;   // curl names the peer's address: the TCP connection stood (CURLINFO_PRIMARY_IP)
  bool https = false;       // the request URL's scheme
  std::string host;         // the request URL's host
  std::string proxy;        // the proxy the request went through; "" when direct
  bool connected = false;   // a connection was usable (Transfer::connected)
  bool replayRefused = false;
  bool outOfMemory = false;
  bool sinkFailed = false;
};

struct Failure {
  FailureKind kind;
  base::Error cause;
  int proxyStatus = 0;
};

// Turns curl's result for a failed transfer into a kind and a cause.
Failure classify(const FailedTransfer& t);

// Deadline for a Context past its deadline, else Canceled.
FailureKind contextKind(const base::Error& err);

// The error Do returns: the method and URL, then the cause, with the detail.
base::Error transportError(const std::string& method, const std::string& url, TransportError detail, base::Error cause);

}  // namespace net::internal
