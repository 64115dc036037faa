// The raw pass-through's records: what the relay hands to Client::Do and what
// it gets back. Nothing here looks inside the bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace tally {

// The three outcomes of a relayed request.
enum class Outcome {
  Answered,  // Tally sent a complete HTTP answer, any status
  NotSent,   // the request certainly never reached Tally
  Unknown,   // connected, but no complete answer came back
};

// The outcome's word in the result posted to the server, the status and the
// log, and back.
std::string_view OutcomeText(Outcome outcome);
std::optional<Outcome> ParseOutcome(std::string_view text);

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
  tally::Outcome Outcome = tally::Outcome::NotSent;
  int Status = 0;                       // 0 unless answered
  std::string ContentType;              // Tally's first Content-Type value; set only when answered
  std::string Body;                     // as received; empty when truncated, not answered or sent to a sink
  bool Truncated = false;               // the answer was longer than MaxResponseBytes
  std::chrono::nanoseconds Elapsed{0};  // from the start of Do, the wait for the slot included
  base::Error Err;                      // why there is no answer; empty when answered
};

}  // namespace tally
