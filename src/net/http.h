// The HTTP client seam: one request at a time per call, bounded by a Context,
// with the few transport knobs the Tally and server clients need. The Linux
// backend is libcurl (http_curl.cpp); a WinHTTP backend can sit behind the
// same interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace net {

// Header lists keep the order and the spelling they were given or received in.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header with this name (compared ignoring ASCII
// case), or "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, one line each, in this order. The client adds Host and
  // Content-Length itself (Content-Length for POST, PUT and PATCH, 0
  // included, and whenever there is a body) and nothing else: no Accept, no
  // User-Agent, no Expect, no Content-Type, no Accept-Encoding unless
  // ClientOptions::acceptGzip, and "Connection: close" only without
  // keep-alive. Host, Content-Length and Transfer-Encoding given here are
  // ignored: they frame the request and are the client's to write. A name
  // that is not an HTTP token or a value with a control character fails the
  // request before it connects.
  Headers headers;
  // The body is not copied: the caller keeps these bytes alive until Do returns.
  std::string_view body;
};

struct Response {
  int status = 0;
  Headers headers;
  // The body; empty when it went to DoOptions::sink.
  std::string body;
  // How many body bytes were read (into body or to the sink).
  int64_t bodyLength = 0;
  // True when the body was longer than the read limit: body (or the sink)
  // then got the first `limit` bytes and the rest was not read.
  bool bodyTruncated = false;
};

// Takes an answer's body as it arrives, for answers too large to hold whole
// (DoOptions::sink). Called on the thread running Do.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before the first bytes of a body: the answer's status, its headers and
  // the length it declares (-1 when it declares none). Called again when a
  // later answer replaces this one (a redirect that is followed): the body
  // then starts afresh.
  virtual void Begin(int status, const Headers& headers, int64_t length) = 0;
  // The next bytes of the body. Never fails: a sink that cannot keep them
  // notes why for its owner and drops them, and the answer is still read to
  // its end, so that its outcome stays known.
  virtual void Write(std::string_view bytes) = 0;
};

// Chooses the proxy for one request URL: "" connects directly, otherwise a
// proxy URL such as "http://proxy.example:3128". An error fails the request.
using ProxyFunc = std::function<base::Result<std::string>(const std::string& url)>;

struct ClientOptions {
  // Keep connections open and reuse them for later requests to the same
  // host. Off: every request opens a fresh connection and closes it after.
  // With keep-alive, a request whose reused connection dies before any answer
  // byte is sent once more over a fresh connection, but only when none of it
  // had been written or its method is idempotent (GET, HEAD, OPTIONS, TRACE);
  // otherwise Do fails with FailureKind::Closed.
  bool keepAlive = true;
  // With keep-alive: pooled connections idle longer than this are closed.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(90);
  // Longest time to set up the TCP connection; zero: only the Context bounds it.
  std::chrono::nanoseconds connectTimeout{0};
  // Longest time for the TLS handshake; zero: only the Context bounds it.
  // The libcurl backend has one time-out for everything up to a usable
  // connection (name lookup, TCP, a proxy's tunnel, TLS): it gets the sum of
  // the two budgets that apply to the request (the TLS one for https or an
  // https proxy), a zero budget adding nothing.
  std::chrono::nanoseconds tlsHandshakeTimeout{0};
  // Proxy choice per request; empty function: always direct, ignoring the
  // environment. https URLs go through a proxy's CONNECT tunnel.
  ProxyFunc proxy;
  // Ask for gzip and decode a gzip answer transparently. Off: never ask,
  // never decode; the body comes back byte for byte.
  bool acceptGzip = false;
  // Follow redirects (at most 10), as a browser-like client does.
  bool followRedirects = false;
  // Extra certificate authorities (PEM file) trusted besides the system's.
  // Peers are always verified: certificate chain and host name.
  std::string caFile;
};

struct DoOptions {
  // Read at most this many body bytes; more sets Response::bodyTruncated and
  // stops the transfer (the rest is not read). Negative: no limit.
  int64_t bodyLimit = -1;
  // Called once, from the thread running Do, as soon as a connection exists
  // that the request can go out on (to the server, or to the proxy for an
  // http URL; after the tunnel and the TLS handshake where there are any) and
  // before any request byte is sent. TransportError::connected reports the
  // same moment.
  std::function<void()> onConnected;
  // Where the body goes instead of Response::body; not owned. bodyLimit
  // still applies.
  BodySink* sink = nullptr;
  // While the request body goes out, the transfer must keep moving: when
  // fewer than max(1, minUploadRate x uploadStall) body bytes went out in
  // any span of uploadStall, it fails as a time-out (FailureKind::Timeout,
  // "the upload stalled: ..."). Once the whole body is out, only the
  // Context bounds the wait for the answer, however long a slow or
  // buffering path takes to carry the body on. Zero: no such check.
  std::chrono::nanoseconds uploadStall{0};
  int64_t minUploadRate = 0;  // bytes per second
};

// What kind of transport failure an error is (net::TransportError detail).
enum class FailureKind {
  Refused,    // the server refused the connection (the system's code is in the chain; a refusing proxy is Proxy)
  Timeout,    // a connect, TLS or transfer time-out of the client (reports itself as a time-out)
  Deadline,   // the Context's deadline passed (base::ErrDeadlineExceeded is in the chain)
  Canceled,   // the Context was cancelled (base::ErrCanceled is in the chain)
  Resolve,    // the host name (or the proxy's) could not be resolved
  TLS,        // the TLS handshake or certificate check failed
  Proxy,      // the proxy choice failed, or the proxy was unreachable, refused or failed the tunnel
  Closed,     // the peer closed or reset the connection before a whole answer
  Malformed,  // the peer answered, but its answer could not be read (not HTTP, an unknown content encoding)
  Other,
};

// Typed detail of every transport error that Do returns. Its error text names
// the method and URL and then the cause, a short lower-case phrase kept
// reachable in the chain: `POST "http://127.0.0.1:9000/": connection refused`,
// `... : context deadline exceeded`.
struct TransportError {
  FailureKind kind = FailureKind::Other;
  // A connection had been obtained when the failure happened.
  bool connected = false;
  // The whole request, its body included, had gone out on the connection
  // when the failure happened: the peer may have it (and acted on it).
  bool requestSent = false;
  // The proxy's HTTP status when it refused the tunnel (407: it wants a
  // login); 0 otherwise.
  int proxyStatus = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and reads its answer. Any complete HTTP answer is a
  // Response, whatever its status. A transport failure (no connection, TLS,
  // proxy, time-out, deadline, cancellation, a broken answer) is an error
  // carrying TransportError. With keep-alive off, Do never sends a request
  // twice: a fresh connection each time, no retry, no replay. Safe to call
  // from several threads at once.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req, const DoOptions& opts = {}) = 0;
};

// The platform's HTTP client.
std::unique_ptr<Client> NewClient(ClientOptions options);

// The computer's own proxy selection. On Linux the conventional environment,
// read at each request: https_proxy / http_proxy by the URL's scheme, then
// all_proxy, each in lower or upper case (lower case wins), and no_proxy with
// curl's matching rules; loopback destinations always go direct. On Windows
// the WinHTTP/IE proxy configuration. An unusable proxy setting is an error,
// which fails the request.
ProxyFunc SystemProxy();

}  // namespace net
