// How a failed transfer of the curl backend reads: the failure's kind and the
// cause that its error text gives, from curl's result and what the transfer
// recorded.
#include "net/failure_internal.h"

#include <cctype>
#include <memory>

#include "base/sys.h"
#include "base/text.h"
#include "net/curl_internal.h"
#include "net/platform.h"

namespace net::internal {

namespace {

// The system error curl reports for a connection (CURLINFO_OS_ERRNO).
base::Error osError(long code) { return base::OSError(static_cast<int>(code)); }

base::Error timeoutError(std::string text) { return base::Error::WithDetail(base::TimeoutDetail{}, std::move(text)); }

// The host of a proxy URL, for messages; the URL itself when it does not parse.
std::string proxyHost(const std::string& proxy) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  char* host = nullptr;
  if (u && curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h = host;
    curl_free(host);
    return h;
  }
  return proxy;
}

}  // namespace

std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

FailureKind contextKind(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded()) ? FailureKind::Deadline : FailureKind::Canceled;
}

Failure classify(const FailedTransfer& t) {
  const bool viaProxy = !t.proxy.empty();
  const long osErrno = t.osErrno;
  const long tunnelStatus = t.tunnelStatus;
  const std::string detail = lowerFirst(t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(t.code));
  // Failures on the way to the proxy read "proxy: ..."; the kind says Proxy
  // unless it is a time-out or a name that did not resolve.
  const auto atProxy = [&](base::Error cause) { return viaProxy ? base::Wrap(std::move(cause), "proxy") : cause; };

  if (viaProxy && tunnelStatus != 0 && (tunnelStatus < 200 || tunnelStatus > 299)) {
    return {FailureKind::Proxy, base::Errorf("proxy refused the tunnel: HTTP {}", tunnelStatus),
            static_cast<int>(tunnelStatus)};
  }
  switch (t.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {FailureKind::Resolve, base::Errorf("could not resolve host {}", t.host)};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {FailureKind::Resolve, base::Errorf("could not resolve proxy {}", proxyHost(t.proxy))};
    case CURLE_COULDNT_CONNECT:
      switch (ClassifyConnectError(osErrno)) {
        case ConnectError::Refused:
          return {viaProxy ? FailureKind::Proxy : FailureKind::Refused, atProxy(osError(osErrno))};
        case ConnectError::TimedOut:
          return {FailureKind::Timeout,
                  atProxy(base::Error::WithDetail(base::TimeoutDetail{}, "connect timed out", osError(osErrno)))};
        case ConnectError::Other:
          break;
      }
      return {viaProxy ? FailureKind::Proxy : FailureKind::Other,
              atProxy(osErrno != 0 ? osError(osErrno) : base::Errorf("could not connect: {}", detail))};
    case CURLE_OPERATION_TIMEDOUT: {
      // curl names the peer's address once the TCP connection stands; what
      // timed out after that is the proxy's tunnel or the TLS handshake.
      if (t.peerKnown) {
        if (viaProxy && t.https && tunnelStatus == 0) {
          return {FailureKind::Timeout, timeoutError("proxy tunnel timed out")};
        }
        return {FailureKind::Timeout, timeoutError("tls handshake timed out")};
      }
      return {FailureKind::Timeout, atProxy(timeoutError("connect timed out"))};
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return {FailureKind::TLS, base::Errorf("tls: {}", detail)};
    case CURLE_PROXY:
      return {FailureKind::Proxy, base::Errorf("proxy: {}", detail)};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      base::Error cause = osErrno != 0 ? osError(osErrno) : base::New(detail);
      if (t.connected) return {FailureKind::Closed, cause};
      // Before a connection was usable: the tunnel or the handshake broke.
      if (viaProxy) return {FailureKind::Proxy, base::Wrap(cause, "proxy")};
      if (t.https) return {FailureKind::TLS, base::Wrap(cause, "tls")};
      return {FailureKind::Closed, cause};
    }
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.replayRefused) return {FailureKind::Closed, base::New("server closed the connection without answering")};
      return {FailureKind::Other, base::New(detail)};
    case CURLE_GOT_NOTHING:
      return {FailureKind::Closed, base::New("server closed the connection without answering")};
    case CURLE_PARTIAL_FILE:
      return {FailureKind::Closed, base::New("connection closed in the middle of the answer")};
    case CURLE_TOO_MANY_REDIRECTS:
      return {FailureKind::Other, base::New("stopped after 10 redirects")};
    case CURLE_BAD_CONTENT_ENCODING:
      return {FailureKind::Malformed, base::Errorf("bad content encoding: {}", detail)};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {FailureKind::Malformed, base::Errorf("malformed HTTP answer: {}", detail)};
    case CURLE_OUT_OF_MEMORY:
      return {FailureKind::Other, base::New("out of memory")};
    default:
      if (t.outOfMemory) return {FailureKind::Other, base::New("out of memory")};
      if (t.sinkFailed) return {FailureKind::Other, base::New("the answer's body could not be taken")};
      return {FailureKind::Other, base::New(detail)};
  }
}

base::Error transportError(const std::string& method, const std::string& url, TransportError detail,
                           base::Error cause) {
  std::string text = fmt::format("{} {}: {}", method, base::Quote(url), cause.Message());
  return base::Error::WithDetail(detail, std::move(text), std::move(cause));
}

}  // namespace net::internal
