// The raw pass-through's records: what the relay hands to Client::Do and what
// it gets back. Nothing here looks inside the bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace tally {

// The three outcomes of a relayed request.
inline constexpr const char* OutcomeAnswered = "answered";  // Tally sent a complete HTTP answer, any status
inline constexpr const char* OutcomeNotSent = "not_sent";   // the request certainly never reached Tally
inline constexpr const char* OutcomeUnknown = "unknown";    // connected, but no complete answer came back

struct RawRequest {
  std::string Body;         // sent byte for byte
  std::string ContentType;  // empty: the request carries no Content-Type at all
  // Further headers from the server; hop-by-hop, framing and Proxy-* names
  // are dropped, names that differ only in case become one header.
  std::map<std::string, std::string> Headers;
  int64_t MaxResponseBytes = 0;  // the largest answer body accepted; 0 or less: no limit
  // When set, the answer's body goes here as it arrives (at most
  // MaxResponseBytes + 1 bytes of it) and RawResult::Body stays empty; the
  // outcome and Truncated read as they would without it. Not owned.
  net::BodySink* Sink = nullptr;
};

struct RawResult {
  std::string Outcome;                  // "answered", "not_sent" or "unknown"
  int Status = 0;                       // 0 unless answered
  std::string ContentType;              // Tally's first Content-Type value; set only when answered
  std::string Body;                     // as received; empty when truncated, not answered or sent to a sink
  bool Truncated = false;               // the answer was longer than MaxResponseBytes
  std::chrono::nanoseconds Elapsed{0};  // from the start of Do, the wait for the slot included
  base::Error Err;                      // why there is no answer; nil when answered
};

}  // namespace tally
