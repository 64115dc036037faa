// The records the agent and the Quillmere server exchange, with their exact
// JSON keys in order. Fields marked "left out when empty" are not written when
// they hold "", 0 or false; an absent record is written as null. Records the
// agent reads decode the Go way (keys without regard to case, unknown keys
// ignored, a value of the wrong type fails the whole record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillmere {

// The last relayed request, sent with every poll once there has been one.
struct LastRPC {
  std::string ID;         // id
  std::string Outcome;    // outcome: "answered", "not_sent" or "unknown"
  int Status = 0;         // status, left out when 0
  int64_t ElapsedMS = 0;  // elapsed_ms

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// The body of POST /backend/tally-agent/v3/poll.
struct PollRequest {
  std::string InstanceID;                     // instance_id
  std::string Hostname;                       // hostname
  std::string AgentVersion;                   // agent_version
  std::string OS;                             // os
  std::string Arch;                           // arch
  std::string State;                          // state
  std::string LastError;                      // last_error, left out when empty
  std::optional<quillmere::LastRPC> LastRPC;  // last_rpc, null before the first request

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// The server's view of the agent's version.
struct ServerInfo {
  std::string MinAgentVersion;  // min_agent_version
  bool TooOld = false;          // too_old

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// One relayed request.
struct RPC {
  std::string ID;                              // rpc_id
  std::string BodyB64;                         // body_b64
  std::string ContentType;                     // content_type
  std::map<std::string, std::string> Headers;  // headers (null when empty)
  int64_t DeadlineMS = 0;                      // deadline_ms: Go's int on the agent's 64-bit platforms
  int64_t MaxResponseBytes = 0;                // max_response_bytes

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// The answer to a poll: no request when RPC is absent.
struct PollAnswer {
  std::optional<quillmere::RPC> RPC;  // rpc
  std::optional<ServerInfo> Server;   // server

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// The outcome of one relayed request, posted to /backend/tally-agent/v3/rpc/ID.
struct Result {
  std::string Outcome;      // outcome
  int Status = 0;           // status, left out when 0
  std::string ContentType;  // content_type, left out when empty
  std::string BodyGzipB64;  // body_gzip_b64, left out when empty
  bool Truncated = false;   // truncated, always present
  int64_t ElapsedMS = 0;    // elapsed_ms, always present
  std::string Error;        // error, left out when empty

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// The JSON text of a result around its body: what comes before the body's
// base64 text and what comes after it, so that a body written straight into
// the buffer that is posted needs no second copy. r.BodyGzipB64 plays no
// part; head + text + tail is the record with that text as its body.
struct ResultFrame {
  std::string head;  // up to and including the quote that opens body_gzip_b64
  std::string tail;  // from the quote that closes it to the end
};
ResultFrame FrameResult(Result r);

// One shipped log line.
struct LogEntry {
  std::string Time;                          // time, as FormatLogTime writes it
  std::string Level;                         // level
  std::string Message;                       // message
  std::map<std::string, std::string> Attrs;  // attrs, left out when empty; keys sorted

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// The answer to GET /backend/tally-agent/ping.
struct PingResult {
  bool Success = false;    // success
  std::string ServerTime;  // server_time
  std::string AgentID;     // agent_id
  std::string AgentName;   // agent_name

  void ToJSON(base::json::Writer& w) const;
  base::Error FromJSON(const base::json::Value& v, const std::string& path);
};

// The agent's own account of its connection to the server; never sent to
// the server, served by the settings console and inside the relay status.
struct Health {
  bool OK = false;           // ok
  std::string BaseURL;       // base_url
  std::string ClientID;      // client_id
  std::string AgentID;       // agent_id, left out when empty
  std::string AgentName;     // agent_name, left out when empty
  std::string ServerTime;    // server_time, left out when empty
  int64_t DurationMS = 0;    // duration_ms
  std::string Message;       // message, left out when empty
  std::string Hint;          // hint, left out when empty
  bool NotDeployed = false;  // not_deployed, left out when false

  void ToJSON(base::json::Writer& w) const;
};

}  // namespace quillmere
