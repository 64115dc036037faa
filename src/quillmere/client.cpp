#include "quillmere/client.h"

#include <optional>

#include "base/text.h"
#include "base/url.h"
#include "quillmere/internal.h"

namespace quillmere {

namespace {

constexpr std::string_view kDefaultUserAgent = "quillmere-tally-agent";
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

std::string trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Hunts for the client secret (alone and as HTTP basic credentials) and the
// password of a proxy URL.
std::shared_ptr<const Redactor> redactorFor(std::string_view clientID, std::string_view secret,
                                            std::string_view proxy) {
  auto r = std::make_shared<Redactor>();
  r->Add(secret);
  if (!secret.empty()) r->Add(base::Base64Encode(std::string(clientID) + ":" + std::string(secret)));
  if (auto u = base::ParseURL(base::TrimSpace(proxy)); u && u->hasPassword) r->Add(u->password);
  return r;
}

// A request URL that does not parse cannot be built; the transport itself
// refuses one without an http(s) scheme or a host.
base::Error checkURL(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return base::Wrap(u.error(), "build request");
  return {};
}

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect may be followed: only within the server's own origin
// (never to another host, port or scheme, a downgrade to plain http
// included), and only keeping the method and the body (307 and 308, or any
// redirect of a GET), since a POST turned into a GET would take the
// answer of another page for the server's. Nothing when it must not be
// followed: the answer then fails the call and names where it pointed.
std::optional<std::string> followable(const net::Request& req, std::string_view location, int status,
                                      std::string_view baseURL) {
  if (location.empty()) return std::nullopt;
  if (status != 307 && status != 308 && req.method != "GET") return std::nullopt;
  std::string target;
  if (location.starts_with("/") && !location.starts_with("//")) {
    const std::string origin = base::Origin(req.url);
    auto u = base::ParseURL(req.url);
    if (origin.empty() || !u) return std::nullopt;
    target = u->scheme + "://" + u->host + std::string(location);
  } else {
    target = std::string(location);
  }
  if (base::Origin(target).empty() || base::Origin(target) != base::Origin(baseURL)) return std::nullopt;
  if (!base::ParseURL(target)) return std::nullopt;
  return target;
}

}  // namespace

std::string Fingerprint(std::string_view baseURL, std::string_view clientID, std::string_view secret) {
  const std::string digest = sha256(secret);
  return fmt::format("{}|{}|{}", trimTrailingSlashes(baseURL), clientID, base::HexEncode(digest.substr(0, 8)));
}

Client::Client(std::string_view baseURL, std::string clientID, std::string clientSecret, std::string userAgent,
               std::string_view proxy, base::Duration timeout, Options options)
    : baseURL_(trimTrailingSlashes(baseURL)),
      clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      userAgent_(userAgent.empty() ? std::string(kDefaultUserAgent) : std::move(userAgent)),
      timeout_(timeout > base::Duration::zero() ? timeout : kDefaultTimeout),
      httpc_(net::NewClient({
          .keepAlive = true,
          .idleTimeout = std::chrono::seconds(4),
          .tlsHandshakeTimeout = std::chrono::seconds(10),
          .proxy = proxyOf(proxy),
          .acceptGzip = false,
          // Redirects are judged here (exchange), never by the transport.
          .followRedirects = false,
          .caFile = std::move(options.caFile),
      })),
      now_(options.now ? std::move(options.now) : base::Now),
      uploadStall_(options.uploadStall > base::Duration::zero() ? options.uploadStall : kDefaultTimeout),
      redact_(redactorFor(clientID_, clientSecret_, proxy)) {}

std::shared_ptr<Client> New(std::string_view baseURL, std::string clientID, std::string clientSecret,
                            std::string userAgent, std::string_view proxy, base::Duration timeout, Options options) {
  return std::make_shared<Client>(baseURL, std::move(clientID), std::move(clientSecret), std::move(userAgent), proxy,
                                  timeout, std::move(options));
}

base::Error Client::doCall(const base::Context& ctx, std::string_view method, std::string_view path,
                           std::optional<std::string_view> body, const Decoder& out) {
  base::Error err = doOnce(ctx, method, path, body, out);
  if (!IsAuth(err)) return err;
  // The token may have been revoked or expired early: sign in afresh, once.
  invalidateToken();
  return doOnce(ctx, method, path, body, out);
}

base::Error Client::doOnce(const base::Context& ctx, std::string_view method, std::string_view path,
                           std::optional<std::string_view> body, const Decoder& out) {
  auto token = Token(ctx);
  if (!token) return token.error();
  return request(ctx, method, path, *token, body, out);
}

base::Error Client::request(const base::Context& ctx, std::string_view method, std::string_view path,
                            std::string_view token, std::optional<std::string_view> body, const Decoder& out) {
  Redactor redact = *redact_;
  redact.Add(token);
  {
    std::lock_guard lock(mu_);
    redact.Add(previousToken_);
  }
  return redact.Apply(exchange(ctx, method, path, token, body, out, redact));
}

base::Error Client::exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view token, std::optional<std::string_view> body, const Decoder& out,
                             const Redactor& redact) {
  base::Context callCtx = ctx;
  base::CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(callCtx, cancel) = base::WithTimeout(ctx, timeout_);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancelOnExit{cancel};

  net::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (base::Error err = checkURL(req.url)) return err;
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", userAgent_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  base::Result<net::Response> resp;
  for (int hops = 0;; ++hops) {
    // An attempt lasts as long as its body keeps moving (the caller's
    // deadline allows for the size); a stalled one ends.
    resp = httpc_->Do(callCtx, req,
                      {.bodyLimit = kMaxAnswerBytes, .uploadStall = uploadStall_, .minUploadRate = kMinUploadRate});
    if (!resp) return resp.error();
    if (!isRedirect(resp->status)) break;
    const std::string location = net::HeaderValue(resp->headers, "Location");
    std::optional<std::string> next = followable(req, location, resp->status, baseURL_);
    if (!next || hops >= kMaxRedirects) {
      std::string shown =
          location.size() > kMaxMessageBytes ? location.substr(0, kMaxMessageBytes) + "\u2026" : location;
      return NewAPIError(resp->status, std::string(path),
                         redact.Apply("the server redirected to " + shown + ": check the Server URL"));
    }
    req.url = std::move(*next);
  }

  if (resp->status >= 200 && resp->status <= 299) {
    if (!out) return {};
    // An answer over the limit is cut, and so no longer decodes.
    if (base::Error err = out(resp->body)) {
      return base::Wrap(err, "{}: response was not JSON (is the server URL correct?)", path);
    }
    return {};
  }
  // Scrubbed before and after the cut to its first bytes: a secret the cut
  // splits must not leave its head behind.
  return NewAPIError(resp->status, std::string(path), redact.Apply(extractMessage(redact.Apply(resp->body))));
}

}  // namespace quillmere
