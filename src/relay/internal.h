// What the relay's own files share beyond its interface, and what its tests
// check directly: the status texts, the Tally deadline of a relayed request
// and the packer's one-shot form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "relay/status.h"
#include "tally/raw.h"

namespace relay {

// The one-line summary for people.
std::string summarize(const Status& s);

// What Tally did, from a relayed request's outcome.
TallySeen tallySeen(tally::Outcome outcome, int status, std::string_view contentType, std::string_view body,
                    bool truncated, std::chrono::nanoseconds elapsed, const base::Error& err);

// "no answer" without an error, else the error's text.
std::string errText(const base::Error& err);

// The Tally deadline of a relayed request: deadline_ms when it is from 1 to
// 600000, else 60 s.
base::Duration tallyDeadline(int64_t deadlineMS);

// The body as one gzip stream (default level, no name, no comment, zero
// modification time), in standard base64 with "=" fill. Throws
// std::bad_alloc when memory runs out.
std::string gzipB64(std::string_view body);

}  // namespace relay
