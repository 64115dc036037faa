// The libcurl backend of net::Client.
//
// Each Do drives its one transfer through a curl multi handle on the calling
// thread. curl_multi_poll sleeps until a socket is ready, one of curl's own
// timers is due, the Context's deadline comes, or the Context ends
// (Context::OnDone calls curl_multi_wakeup), so a cancellation stops the
// transfer at once instead of at the next tick of a progress callback.
//
// Connections live in the connection cache of a multi handle. With keep-alive
// the client keeps a pool of idle multi handles (each with its easy handle);
// a Do takes the one used most recently, so back-to-back requests ride the same
// connection, and a reaper thread closes handles left idle longer than
// idleTimeout. A multi handle is used by one thread at a time: curl does not
// support sharing one connection cache between threads that run transfers
// concurrently, so concurrent calls simply use different handles.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "base/text.h"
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
using internal::EqualFoldASCII;

// How many idle handles (and so idle connection caches) a client keeps.
constexpr size_t kMaxIdleHandles = 8;
// The longest single sleep in curl_multi_poll. Every wake-up that matters
// (socket, curl's timers, the deadline, the Context's end) comes sooner; this
// only bounds the damage of a wake-up that never comes.
constexpr std::chrono::milliseconds kMaxPollWait = 60s;
// Largest buffer reserved up front from an answer's Content-Length (which the
// peer may overstate); beyond that the body grows as it arrives.
constexpr curl_off_t kMaxReserve = 256 << 20;

// A token as HTTP defines it: header names and methods.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(
      s, [](unsigned char c) { return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr); });
}

bool isValidHeaderValue(std::string_view v) {
  return std::ranges::none_of(v, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// curl's error texts start with a capital ("Recv failure: ..."); ours are
// lower-case phrases. An all-capitals word ("SSL") keeps its case.
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// The system error curl reports for a connection (CURLINFO_OS_ERRNO).
base::Error osError(long code) { return base::OSError(static_cast<int>(code)); }

base::Error timeoutError(std::string text) { return base::Error::WithDetail(base::TimeoutDetail{}, std::move(text)); }

struct SListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SList = std::unique_ptr<curl_slist, SListDeleter>;

bool appendTo(SList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What Do needs to know of the request URL before sending it.
struct Target {
  bool https = false;
  std::string host;
};

base::Result<Target> parseTarget(const std::string& url) {
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::unexpected(base::New("invalid control character in URL"));
  }
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return std::unexpected(base::New("out of memory"));
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return std::unexpected(base::Errorf("invalid URL: {}", lowerFirst(curl_url_strerror(uc))));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  Target t;
  std::string s = scheme ? scheme : "";
  t.https = s == "https";
  t.host = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s != "http" && !t.https) return std::unexpected(base::Errorf("unsupported protocol scheme {}", base::Quote(s)));
  if (t.host.empty()) return std::unexpected(base::New("no host in request URL"));
  return t;
}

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

// The header lines handed to curl: the caller's headers, plus the empty
// "Name:" entries that stop curl from adding its own Accept, Expect and
// Content-Type. Host, Content-Length and Transfer-Encoding are the client's to
// write, since they frame the request.
struct RequestHeaders {
  SList list;
  SList proxyList;  // for a proxy: keeps curl from adding Proxy-Connection
  bool callerAcceptEncoding = false;
};

base::Result<RequestHeaders> requestHeaders(const Request& req, bool keepAlive) {
  RequestHeaders out;
  bool accept = false, expect = false, contentType = false, connection = false;
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return std::unexpected(base::Errorf("invalid header field name {}", base::Quote(name)));
    if (!isValidHeaderValue(value)) {
      return std::unexpected(base::Errorf("invalid header field value for {}", base::Quote(name)));
    }
    if (EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
        EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    accept |= EqualFoldASCII(name, "Accept");
    expect |= EqualFoldASCII(name, "Expect");
    contentType |= EqualFoldASCII(name, "Content-Type");
    connection |= EqualFoldASCII(name, "Connection");
    out.callerAcceptEncoding |= EqualFoldASCII(name, "Accept-Encoding");
    std::string_view v = trimOWS(value);
    // "Name;" is how curl spells a header with an empty value.
    ok = ok && appendTo(out.list, v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  if (!accept) ok = ok && appendTo(out.list, "Accept:");
  if (!expect) ok = ok && appendTo(out.list, "Expect:");
  if (!contentType) ok = ok && appendTo(out.list, "Content-Type:");
  if (!keepAlive && !connection) ok = ok && appendTo(out.list, "Connection: close");
  ok = ok && appendTo(out.proxyList, "Proxy-Connection:");
  if (!ok) return std::unexpected(base::New("out of memory"));
  return out;
}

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

// The state of one transfer, touched only by curl's callbacks and Do, all on
// the thread running Do.
struct Transfer {
  CURL* easy = nullptr;
  int64_t limit = -1;
  const std::function<void()>* onConnected = nullptr;
  BodySink* sink = nullptr;
  bool sinkBegun = false;  // Begin was called for the current answer
  bool sinkFailed = false;
  Response resp;
  bool replayable = false;  // an idempotent method: safe to send again
  bool connected = false;
  long sentBefore = 0;    // request bytes written before the latest attempt
  bool answered = false;  // an answer began since the latest attempt
  bool replayRefused = false;
  bool headDone = false;  // the blank line after the current answer's head was seen
  bool reserved = false;
  bool outOfMemory = false;
};

// Called before each request goes out: the first, each redirect, and curl's
// retry of a request whose reused connection died before any answer byte.
// Such a retry is let through when nothing of the request had been written or
// the method is idempotent; otherwise the server may have acted on it, and the
// failure is reported instead of sending the request twice.
int onPrereq(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  long sent = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &sent);  // every attempt's bytes so far
  if (t->connected && !t->answered && sent > t->sentBefore && !t->replayable) {
    t->replayRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sentBefore = sent;
  t->answered = false;
  if (!t->connected) {
    t->connected = true;
    if (t->onConnected && *t->onConnected) {
      try {
        (*t->onConnected)();
      } catch (...) {
        // The observer's own failure must not leak into curl's C frames.
      }
    }
  }
  return CURL_PREREQFUNC_OK;
}

// Keeps the latest answer only: a status line (of a 100 Continue, a redirect
// or the final answer) starts its headers and body afresh; lines after the
// head (chunked trailers) are not headers of the answer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      t->answered = true;
      t->resp.headers.clear();
      t->resp.body.clear();
      t->resp.bodyLength = 0;
      t->resp.bodyTruncated = false;
      t->reserved = false;
      t->sinkBegun = false;
      t->headDone = false;
    } else if (line.empty()) {
      t->headDone = true;
    } else if (!t->headDone) {
      if ((line.front() == ' ' || line.front() == '\t')) {
        // A folded continuation of the previous header's value.
        if (!t->resp.headers.empty()) {
          auto& value = t->resp.headers.back().second;
          value += ' ';
          value += trimOWS(line);
        }
      } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1))));
      }
    }
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  return len;
}

// A body that goes to the caller's sink as it arrives.
size_t toSink(Transfer* t, const char* data, size_t take) {
  try {
    if (!t->sinkBegun) {
      t->sinkBegun = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
      t->sink->Begin(static_cast<int>(status), t->resp.headers, length);
    }
    if (take > 0) t->sink->Write(std::string_view(data, take));
  } catch (...) {
    // A sink must not throw; if one does, nothing may cross curl's C frames.
    t->sinkFailed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return take;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  size_t take = len;
  if (t->limit >= 0 && t->resp.bodyLength + static_cast<int64_t>(len) > t->limit) {
    take = static_cast<size_t>(t->limit - t->resp.bodyLength);
    t->resp.bodyTruncated = true;
  }
  if (t->sink) {
    const size_t taken = toSink(t, data, take);
    if (taken == take) t->resp.bodyLength += static_cast<int64_t>(take);
    return taken;
  }
  std::string& body = t->resp.body;
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      const curl_off_t cap = t->limit >= 0 ? std::min<curl_off_t>(t->limit, kMaxReserve) : kMaxReserve;
      try {
        body.reserve(static_cast<size_t>(std::min(length, cap)));
        internal::AdviseHugePages(body);
      } catch (const std::bad_alloc&) {
        // Only a hint: the body grows as it arrives.
      }
    }
  }
  try {
    body.append(data, take);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  t->resp.bodyLength += static_cast<int64_t>(take);
  // Taking less than was offered stops the transfer: the rest is not read.
  return take;
}

FailureKind contextKind(const base::Error& err) {
  return base::Is(err, base::DeadlineExceeded()) ? FailureKind::Deadline : FailureKind::Canceled;
}

struct Failure {
  FailureKind kind;
  base::Error cause;
  int proxyStatus = 0;
};

// Turns curl's result for a failed transfer into a kind and a cause.
Failure classify(CURLcode rc, const Transfer& t, const Target& target, const std::string& proxy, const char* errbuf) {
  const bool viaProxy = !proxy.empty();
  long osErrno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  long tunnelStatus = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
  const std::string detail = lowerFirst(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  // Failures on the way to the proxy read "proxy: ..."; the kind says Proxy
  // unless it is a time-out or a name that did not resolve.
  const auto atProxy = [&](base::Error cause) { return viaProxy ? base::Wrap(std::move(cause), "proxy") : cause; };

  if (viaProxy && tunnelStatus != 0 && (tunnelStatus < 200 || tunnelStatus > 299)) {
    return {FailureKind::Proxy, base::Errorf("proxy refused the tunnel: HTTP {}", tunnelStatus),
            static_cast<int>(tunnelStatus)};
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {FailureKind::Resolve, base::Errorf("could not resolve host {}", target.host)};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {FailureKind::Resolve, base::Errorf("could not resolve proxy {}", proxyHost(proxy))};
    case CURLE_COULDNT_CONNECT:
      switch (internal::ClassifyConnectError(osErrno)) {
        case internal::ConnectError::Refused:
          return {viaProxy ? FailureKind::Proxy : FailureKind::Refused, atProxy(osError(osErrno))};
        case internal::ConnectError::TimedOut:
          return {FailureKind::Timeout,
                  atProxy(base::Error::WithDetail(base::TimeoutDetail{}, "connect timed out", osError(osErrno)))};
        case internal::ConnectError::Other:
          break;
      }
      return {viaProxy ? FailureKind::Proxy : FailureKind::Other,
              atProxy(osErrno != 0 ? osError(osErrno) : base::Errorf("could not connect: {}", detail))};
    case CURLE_OPERATION_TIMEDOUT: {
      // curl names the peer's address once the TCP connection stands; what
      // timed out after that is the proxy's tunnel or the TLS handshake.
      char* peer = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &peer);
      if (peer && *peer) {
        if (viaProxy && target.https && tunnelStatus == 0) {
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
      if (target.https) return {FailureKind::TLS, base::Wrap(cause, "tls")};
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

// A multi handle with its easy handle, and with the multi's connection cache.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Clock::time_point idleSince;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);  // closes the cached connections
    if (easy) curl_easy_cleanup(easy);
  }
};

// How a transfer ended: curl's result, or the Context's error when the
// Context ended first.
struct RunResult {
  CURLcode code = CURLE_OK;
  base::Error ctxErr;
  base::Error multiErr;
  base::Error stalled;  // the upload stopped moving (DoOptions::uploadStall)
};

RunResult run(const base::Context& ctx, Handle& h, internal::UploadWatch& upload) {
  base::Registration wake = ctx.OnDone([multi = h.multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
      return {CURLE_OK, {}, base::New(lowerFirst(curl_multi_strerror(mc))), {}};
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) return {msg->data.result, {}, {}, {}};
    }
    if (base::Error e = ctx.Err()) return {CURLE_OK, e, {}, {}};
    std::chrono::milliseconds wait = kMaxPollWait;
    curl_off_t sent = 0;
    curl_easy_getinfo(h.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (base::Error stalled = upload.Check(sent, wait)) return {CURLE_OK, {}, {}, stalled};
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= 0ms) return {CURLE_OK, base::DeadlineExceeded(), {}, {}};
      wait = std::min(wait, left);
    }
    wait = std::max(wait, 1ms);
    if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr); mc != CURLM_OK) {
      return {CURLE_OK, {}, base::New(lowerFirst(curl_multi_strerror(mc))), {}};
    }
  }
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {
    internal::InitCurl();
    if (options_.keepAlive && options_.idleTimeout > 0ns) {
      reaper_ = std::jthread([this](const std::stop_token& stop) { reapIdle(stop); });
    }
  }

  base::Result<Response> Do(const base::Context& ctx, const Request& req, const DoOptions& opts) override;

 private:
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);
  void reapIdle(const std::stop_token& stop);
  bool setOptions(CURL* easy, const std::string& method, const Request& req, const Target& target,
                  const std::string& proxy, const RequestHeaders& headers, Transfer& t, char* errbuf) const;

  const ClientOptions options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Handle>> idle_;  // the most recently used last
  std::jthread reaper_;                        // declared last: stopped and joined before the pool goes
};

std::unique_ptr<Handle> CurlClient::acquire() {
  if (options_.keepAlive) {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (!h->multi || !h->easy) return nullptr;
  return h;
}

void CurlClient::release(std::unique_ptr<Handle> h) {
  if (!options_.keepAlive) return;  // destroying the handle closes its connection
  std::unique_ptr<Handle> surplus;
  {
    std::lock_guard lock(mu_);
    h->idleSince = Clock::now();
    idle_.push_back(std::move(h));
    if (idle_.size() > kMaxIdleHandles) {
      surplus = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }
  cv_.notify_all();
}

void CurlClient::reapIdle(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      cv_.wait(lock, stop, [&] { return !idle_.empty(); });
      continue;
    }
    const Clock::time_point due = idle_.front()->idleSince + options_.idleTimeout;
    if (Clock::now() < due) {
      // Wakes early only to stop; a handle taken meanwhile just means a
      // later due time on the next round.
      cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    std::vector<std::unique_ptr<Handle>> expired;
    const Clock::time_point now = Clock::now();
    while (!idle_.empty() && idle_.front()->idleSince + options_.idleTimeout <= now) {
      expired.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    lock.unlock();
    expired.clear();  // closing connections may write (TLS close_notify): not under the lock
    lock.lock();
  }
}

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
    return fail(FailureKind::Deadline, false, base::DeadlineExceeded());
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

  std::unique_ptr<Handle> h = acquire();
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
    Failure f = classify(r.code, t, *target, proxy, errbuf);
    result = std::unexpected(
        transportError(method, req.url, {f.kind, t.connected, requestSent, f.proxyStatus}, std::move(f.cause)));
  }
  if (h) release(std::move(h));
  return result;
}

}  // namespace

std::unique_ptr<Client> NewClient(ClientOptions options) { return std::make_unique<CurlClient>(std::move(options)); }

}  // namespace net
