// The agent's client for the Quillmere server: sign-in with a cached bearer
// token, the one JSON exchange every endpoint shares, the endpoints
// themselves, the connection check, and the helpers that classify the
// server's errors. The agent only ever connects out to the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"
#include "quillmere/api.h"

namespace quillmere {

class Redactor;

// Typed detail of the error for an HTTP answer outside 200-299 (and for a
// token answer without a token). Found through any depth of wrapping with
// base::As<APIError>.
struct APIError {
  int Status = 0;
  std::string Path;     // the request path without the base URL
  std::string Message;  // the server's explanation; may be empty

  // "PATH: HTTP STATUS: MESSAGE", or "PATH: HTTP STATUS" without a message.
  std::string Error() const;
};
base::Error NewAPIError(int status, std::string path, std::string message);

// Returned where a call needs a token and the client id or the secret is
// empty; compared by identity with base::Is.
const base::Error& ErrNoCredentials();

// What to do when the proxy asks for a login.
inline constexpr std::string_view kProxyLoginHint =
    "Enter the proxy in Settings with its login: http://user:password@host:port (the password is stored with the "
    "settings and never shown again).";

// The chain holds an APIError with status 401 or 403.
bool IsAuth(const base::Error& err);
// The chain holds an APIError with status 404.
bool IsNotDeployed(const base::Error& err);
// The proxy asked for a login (407): as the answer to a plain http request,
// or as its refusal of the tunnel to an https server.
bool IsProxyLogin(const base::Error& err);
// The status of the APIError in the chain, or 0.
int StatusOf(const base::Error& err);

// "BASEURL|CLIENTID|HEX": the base URL without trailing slashes, the client
// id, and the first 8 bytes of SHA-256 of the secret as 16 lowercase hex
// digits, so settings can be compared without the secret in the text.
std::string Fingerprint(std::string_view baseURL, std::string_view clientID, std::string_view secret);

// The proxy selection for a setting: "" or "system" (any case, blanks
// around) picks system, "none" or "direct" connects directly, an http(s)://
// URL with a host sends everything through that proxy; anything else fails.
base::Result<net::ProxyFunc> ProxyFor(std::string_view setting, net::ProxyFunc system);

// Why the result of request id could not be posted: an empty id has no
// path segment, and "." and ".." are dot segments that the client, a proxy
// or the server would resolve to another path. No error for any other id,
// which goes out escaped as exactly one segment.
base::Error CheckRequestID(std::string_view id);

// t in UTC as RFC 3339 with up to nine fraction digits and "Z".
std::string FormatLogTime(base::Time t);

// Reads a 2xx answer's body into the target of a call.
using Decoder = std::function<base::Error(std::string_view body)>;

// The slowest a request body may go out: below it for a whole stall period
// (Options::uploadStall), a call fails as stalled. A large result on a slow
// uplink is allowed the time this rate gives its size.
inline constexpr int64_t kMinUploadRate = 4 * 1024;  // bytes per second

// What the agent's relay and tests may change; the defaults suit the rest.
struct Options {
  // Extra certificate authorities (PEM file) trusted besides the system's.
  std::string caFile;
  // The wall clock behind the token's lifetime; base::Now when empty.
  std::function<base::Time()> now;
  // A request body that moves less than kMinUploadRate for this long has
  // stalled; zero or less: 30 s.
  base::Duration uploadStall{0};
};

class Client {
 public:
  // Use New.
  Client(std::string_view baseURL, std::string clientID, std::string clientSecret, std::string userAgent,
         std::string_view proxy, base::Duration timeout, Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& ClientID() const { return clientID_; }

  // A valid access token, from the cache or from a fresh sign-in.
  base::Result<std::string> Token(const base::Context& ctx);

  // Long-polls for a relayed request. The answer's rpc and server members
  // come back as they came; either may be absent.
  base::Result<PollAnswer> Poll(const base::Context& ctx, const PollRequest& req);
  // Posts the result of request id (escaped as one path segment). Any 2xx
  // answer means delivered, whatever its body: its members are not read.
  base::Error PostResult(const base::Context& ctx, std::string_view id, const Result& result);
  // The same with the result record already encoded (Result::ToJSON), so
  // that every attempt sends the same bytes without copying them.
  base::Error PostResultJSON(const base::Context& ctx, std::string_view id, std::string_view json);
  // Ships at most the first 500 entries; none: no request, 0 accepted. Any
  // 2xx answer means shipped; the count is the answer's accepted member
  // when the answer is such a record, else 0.
  base::Result<int> ShipLogs(const base::Context& ctx, const std::vector<LogEntry>& entries);
  base::Result<PingResult> Ping(const base::Context& ctx);

  // Whether this agent reaches the server with these credentials; every
  // problem is described inside the record, never returned.
  Health CheckHealth(const base::Context& ctx);

 private:
  void invalidateToken();
  // One authenticated call, repeated once with a fresh token after 401/403.
  base::Error doCall(const base::Context& ctx, std::string_view method, std::string_view path,
                     std::optional<std::string_view> body, const Decoder& out);
  base::Error doOnce(const base::Context& ctx, std::string_view method, std::string_view path,
                     std::optional<std::string_view> body, const Decoder& out);
  // The JSON exchange: body is the encoded request record, out the answer's
  // target (either may be absent). Its errors are the one door through
  // which the server's and the proxy's words enter the agent: they come out
  // scrubbed of the secret, the proxy password and the token.
  base::Error request(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                      std::optional<std::string_view> body, const Decoder& out);
  base::Error exchange(const base::Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                       std::optional<std::string_view> body, const Decoder& out, const Redactor& redact);

  const std::string baseURL_;
  const std::string clientID_;
  const std::string clientSecret_;
  const std::string userAgent_;
  const base::Duration timeout_;
  const std::unique_ptr<net::Client> httpc_;
  const std::function<base::Time()> now_;
  const base::Duration uploadStall_;
  // Every form of the secret and the proxy password; each call adds its token.
  const std::shared_ptr<const Redactor> redact_;

  std::mutex mu_;  // guards token_, previousToken_ and expires_; never held during traffic
  std::string token_;
  // The token before this one: a server refusing the next sign-in may
  // still quote it, so error texts are scrubbed of it too.
  std::string previousToken_;
  base::Time expires_{};
};

// A client for one server and one set of credentials. Trailing slashes of
// baseURL are dropped; an empty userAgent becomes "quillmere-tally-agent";
// a timeout of zero or less becomes 30 s (it bounds calls whose context has
// no deadline). A bad proxy setting falls back to the system's. Never fails
// and sends nothing.
std::shared_ptr<Client> New(std::string_view baseURL, std::string clientID, std::string clientSecret,
                            std::string userAgent, std::string_view proxy, base::Duration timeout,
                            Options options = {});

}  // namespace quillmere
