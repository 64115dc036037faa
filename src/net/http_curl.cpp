// The libcurl backend of net::Client. Each Do checks its request
// (curl_request.cpp), takes a handle from the client's pool (curl_pool.cpp),
// drives its one transfer through that handle's multi handle on the calling
// thread (curl_transfer.cpp), and reads how the transfer ended (failure.cpp).
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "base/text.h"
#include "net/curl_internal.h"
#include "net/failure_internal.h"
#include "net/http.h"
#include "net/internal.h"
#include "net/platform.h"

namespace net {

namespace internal {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace internal

namespace {

using namespace std::chrono_literals;
using base::Clock;
using internal::classify;
using internal::contextKind;
using internal::EqualFoldASCII;
using internal::FailedTransfer;
using internal::Failure;
using internal::Handle;
using internal::isToken;
using internal::lowerFirst;
using internal::onBody;
using internal::onHeader;
using internal::onPrereq;
using internal::parseTarget;
using internal::RequestHeaders;
using internal::requestHeaders;
using internal::run;
using internal::RunResult;
using internal::Target;
using internal::Transfer;
using internal::transportError;
using internal::trimOWS;

// curl's connect time-out spans everything up to a usable connection: name
// resolution, the TCP connect, a proxy's tunnel and the TLS handshake. It gets
// the sum of the budgets that apply to this request, a zero budget adding
// nothing; when none applies, only the Context bounds the connect.
long connectTimeoutMs(const ClientOptions& o, bool tls) {
  std::chrono::nanoseconds budget{0};
  if (o.connectTimeout > 0ns) budget += o.connectTimeout;
  if (tls && o.tlsHandshakeTimeout > 0ns) budget += o.tlsHandshakeTimeout;
  if (budget <= 0ns) return INT_MAX;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(budget).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

// What classify needs to know of a transfer that curl ended with rc.
FailedTransfer failedTransfer(CURLcode rc, const Transfer& t, const Target& target, const std::string& proxy,
                              const char* errbuf) {
  FailedTransfer f{.code = rc,
                   .errbuf = errbuf,
                   .https = target.https,
                   .host = target.host,
                   .proxy = proxy,
                   .connected = t.connected,
                   .replayRefused = t.replayRefused,
                   .outOfMemory = t.outOfMemory,
                   .sinkFailed = t.sinkFailed};
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &f.osErrno);
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &f.tunnelStatus);
  char* peer = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &peer);
  f.peerKnown = peer && *peer;
  return f;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options)
      : options_(std::move(options)), pool_(options_.keepAlive, options_.idleTimeout) {
    internal::InitCurl();
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& req, const DoOptions& opts) override;

 private:
  bool setOptions(CURL* easy, const std::string& method, const Request& req, const Target& target,
                  const std::string& proxy, const RequestHeaders& headers, Transfer& t, char* errbuf) const;

  const ClientOptions options_;
  internal::HandlePool pool_;
};

bool CurlClient::setOptions(CURL* easy, const std::string& method, const Request& req, const Target& target,
                            const std::string& proxy, const RequestHeaders& headers, Transfer& t, char* errbuf) const {
  curl_easy_reset(easy);
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };

  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out as given, dot segments included
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  // A transfer that ends (its deadline, a cancellation, curl's own time-out)
  // while the threaded resolver still waits for the system's name lookup
  // leaves that thread to finish on its own: without this, removing the
  // transfer waits for the lookup, however long it takes.
  set(CURLOPT_QUICK_EXIT, 1L);

  // The proxy is ours to choose: "" and an empty no-proxy list keep curl
  // from reading the environment on its own.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Method and body. POSTFIELDS points at the caller's bytes without copying.
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (bodyMethod || !req.body.empty()) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  set(CURLOPT_HTTPHEADER, headers.list.get());
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_PROXYHEADER, headers.proxyList.get());

  if (options_.acceptGzip) {
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (options_.followRedirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
  }

  const bool tls = target.https || (proxy.size() >= 8 && EqualFoldASCII(proxy.substr(0, 8), "https://"));
  set(CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs(options_, tls));
  if (options_.keepAlive) {
    const auto idle = std::chrono::ceil<std::chrono::seconds>(options_.idleTimeout).count();
    set(CURLOPT_MAXAGE_CONN, idle > 0 ? static_cast<long>(std::min<int64_t>(idle, INT_MAX)) : long{INT_MAX});
  } else {
    // A fresh connection, closed afterwards: curl never reuses one, and so
    // never resends a request over a second connection.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Windows' TLS (Schannel) also asks whether the certificate was revoked,
  // and by default fails the handshake when nobody answers that question:
  // behind a proxy or a firewall that lets only the server through, every
  // request would. The check counts where it can be made. Other TLS
  // libraries ignore the flag.
  set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  set(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // With Schannel (Windows) an extra CA file takes the place of the
  // system's store for this client; OpenSSL reads it beside the system's.
  if (!options_.caFile.empty()) {
    set(CURLOPT_CAINFO, options_.caFile.c_str());
    set(CURLOPT_PROXY_CAINFO, options_.caFile.c_str());
    if (const char* systemCAs = internal::SystemCAPath()) {
      set(CURLOPT_CAPATH, systemCAs);
      set(CURLOPT_PROXY_CAPATH, systemCAs);
    }
  }

  set(CURLOPT_PREREQFUNCTION, &onPrereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_BUFFERSIZE, 128L * 1024);
  return ok;
}

base::Result<Response> CurlClient::Do(const base::Context& ctx, const Request& req, const DoOptions& opts) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  bool requestSent = false;
  const auto fail = [&](FailureKind kind, bool connected, base::Error cause) -> base::Result<Response> {
    return std::unexpected(transportError(method, req.url, {kind, connected, requestSent}, std::move(cause)));
  };

  // A Context that has ended, or whose deadline has passed a moment before
  // its timer noticed, sends nothing.
  if (base::Error e = ctx.Err()) return fail(contextKind(e), false, e);
  if (auto deadline = ctx.Deadline(); deadline && Clock::now() >= *deadline) {
    return fail(FailureKind::Deadline, false, base::ErrDeadlineExceeded());
  }
  if (!isToken(method)) return fail(FailureKind::Other, false, base::Errorf("invalid method {}", base::Quote(method)));
  base::Result<Target> target = parseTarget(req.url);
  if (!target) return fail(FailureKind::Other, false, target.error());
  base::Result<RequestHeaders> headers = requestHeaders(req, options_.keepAlive);
  if (!headers) return fail(FailureKind::Other, false, headers.error());

  std::string proxy;
  if (options_.proxy) {
    base::Result<std::string> chosen;
    try {
      chosen = options_.proxy(req.url);
    } catch (const std::exception& e) {
      chosen = std::unexpected(base::Errorf("proxy selection failed: {}", e.what()));
    } catch (...) {
      chosen = std::unexpected(base::New("proxy selection failed"));
    }
    if (!chosen) return fail(FailureKind::Proxy, false, chosen.error());
    proxy = std::move(*chosen);
  }

  std::unique_ptr<Handle> h = pool_.Acquire();
  if (!h) return fail(FailureKind::Other, false, base::New("out of memory"));
  Transfer t;
  t.easy = h->easy;
  t.limit = opts.bodyLimit;
  t.onConnected = &opts.onConnected;
  t.sink = opts.sink;
  t.replayable = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
  char errbuf[CURL_ERROR_SIZE] = {};
  if (!setOptions(h->easy, method, req, *target, proxy, *headers, t, errbuf)) {
    return fail(FailureKind::Other, false, base::New("could not set up the request"));
  }
  if (CURLMcode mc = curl_multi_add_handle(h->multi, h->easy); mc != CURLM_OK) {
    return fail(FailureKind::Other, false, base::New(lowerFirst(curl_multi_strerror(mc))));
  }
  internal::UploadWatch upload(opts.uploadStall, opts.minUploadRate, static_cast<int64_t>(req.body.size()));
  RunResult r = run(ctx, *h, upload);
  // The whole body went out (the headers before it): the peer may have the
  // request, whatever happens next.
  curl_off_t uploaded = 0;
  curl_easy_getinfo(h->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  requestSent = t.connected && uploaded >= static_cast<curl_off_t>(req.body.size());
  curl_multi_remove_handle(h->multi, h->easy);  // an unfinished transfer's connection is closed

  // Done, or stopped on purpose at the read limit.
  const bool finished =
      r.code == CURLE_OK || (r.code == CURLE_WRITE_ERROR && t.resp.bodyTruncated && !t.outOfMemory && !t.sinkFailed);
  base::Result<Response> result;
  if (r.multiErr) {
    result = fail(FailureKind::Other, t.connected, r.multiErr);
    h.reset();  // a multi handle in an unknown state is not reused
  } else if (r.ctxErr) {
    result = fail(contextKind(r.ctxErr), t.connected, r.ctxErr);
  } else if (r.stalled) {
    result = fail(FailureKind::Timeout, t.connected, r.stalled);
  } else if (finished && !t.headDone) {
    // curl takes the end of the stream inside the head as the head's end.
    result = fail(FailureKind::Closed, t.connected, base::New("connection closed in the middle of the answer"));
  } else if (finished) {
    long status = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    // A gzip answer decoded here no longer has the encoding or the length
    // that its headers state.
    if (options_.acceptGzip && !headers->callerAcceptEncoding &&
        EqualFoldASCII(trimOWS(HeaderValue(t.resp.headers, "Content-Encoding")), "gzip")) {
      std::erase_if(t.resp.headers, [](const auto& kv) {
        return EqualFoldASCII(kv.first, "Content-Encoding") || EqualFoldASCII(kv.first, "Content-Length");
      });
    }
    result = std::move(t.resp);
  } else {
    Failure f = classify(failedTransfer(r.code, t, *target, proxy, errbuf));
    result = std::unexpected(
        transportError(method, req.url, {f.kind, t.connected, requestSent, f.proxyStatus}, std::move(f.cause)));
  }
  if (h) pool_.Release(std::move(h));
  return result;
}

}  // namespace

std::unique_ptr<Client> NewClient(ClientOptions options) { return std::make_unique<CurlClient>(std::move(options)); }

}  // namespace net
