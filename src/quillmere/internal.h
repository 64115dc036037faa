// The package's private pieces, shared by its source files and its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "quillmere/api.h"
#include "quillmere/client.h"

namespace quillmere {

inline constexpr std::string_view kTokenPath = "/backend/tally-agent/token";
inline constexpr std::string_view kPollPath = "/backend/tally-agent/v3/poll";
inline constexpr std::string_view kResultPath = "/backend/tally-agent/v3/rpc/";
inline constexpr std::string_view kLogsPath = "/backend/tally-agent/logs";
inline constexpr std::string_view kPingPath = "/backend/tally-agent/ping";

// Only this much of an answer body is read.
inline constexpr int64_t kMaxAnswerBytes = 4 << 20;
// The longest plain-text error message taken from an answer.
inline constexpr size_t kMaxMessageBytes = 200;
// At most this many log entries go in one logs request.
inline constexpr size_t kMaxLogBatch = 500;

// Scrubs secrets out of texts that may quote them: the words a server or a
// proxy answers with can repeat the request, and from there they would reach
// the status, the log and the server's own log store. Every form in which a
// secret may come back (as is, in base64, URL-encoded, JSON-escaped) becomes
// "[redacted]".
class Redactor {
 public:
  // Hunts for secret from now on; texts under 4 bytes are ignored.
  void Add(std::string_view secret);
  std::string Apply(std::string_view text) const;
  // err with every text of its chain scrubbed; details and sentinels stay.
  base::Error Apply(const base::Error& err) const;

 private:
  std::vector<std::string> forms_;  // longest first
};

// The SHA-256 digest of data (32 bytes): OpenSSL's on Linux
// (digest_posix.cpp), the system's own on Windows (digest_windows.cpp).
std::string sha256(std::string_view data);

struct TokenRequest {
  std::string ClientID;      // client_id
  std::string ClientSecret;  // client_secret

  void ToJSON(base::json::Writer& w) const;
};

struct TokenResponse {
  std::string AccessToken;  // access_token
  std::string TokenType;    // token_type
  int64_t ExpiresIn = 0;    // expires_in, seconds

  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

struct LogsRequest {
  std::vector<LogEntry> Entries;  // entries

  void ToJSON(base::json::Writer& w) const;
};

struct LogsResponse {
  bool Success = false;  // success
  int Accepted = 0;      // accepted

  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// What the agent looks for in an error answer.
struct ErrorBody {
  std::string Error;    // error
  std::string Message;  // message

  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// Decodes a whole answer body (one JSON value) into a record.
template <class T>
base::Error decodeBody(std::string_view body, T& out) {
  auto v = base::json::Parse(body);
  if (!v) return v.error();
  return out.FromJSON(*v, "");
}

// The answer must be the record: a body that is not fails the call.
template <class T>
Decoder decoderFor(T& out) {
  return [&out](std::string_view body) { return decodeBody(body, out); };
}

// The status alone decides the call: the record is read when the body is
// one, and any other body (none, not JSON, another shape) leaves out as it
// was.
template <class T>
Decoder readIfRecord(T& out) {
  return [&out](std::string_view body) {
    T record;
    if (!decodeBody(body, record)) out = std::move(record);
    return base::Error();
  };
}

// The server's explanation in an error answer: the error record's error or
// message, else the trimmed text cut to 200 bytes and "…".
std::string extractMessage(std::string_view body);

// ProxyFor over the system selection; a bad setting quietly falls back to it.
net::ProxyFunc proxyOf(std::string_view setting);
// The computer's own proxy selection.
net::ProxyFunc systemProxy();

}  // namespace quillmere
