// What the relay's own files share beyond its interface, and what its tests
// check directly: the status texts, the Tally deadline of a relayed request,
// the packer's one-shot form, and the loop's steps taken one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "quillmere/api.h"
#include "relay/relay.h"
#include "relay/status.h"
#include "tally/raw.h"

namespace relay {

// The one-line summary for people.
std::string summarize(const Status& s);

// What Tally did, from a relayed request's outcome.
TallySeen tallySeen(const tally::RawResult& raw);

// "no answer" without an error, else the error's text.
std::string errText(const base::Error& err);

// The Tally deadline of a relayed request: deadline_ms when it is from 1 to
// 600000, else 60 s.
base::Duration tallyDeadline(int64_t deadlineMS);

// The body as one gzip stream (default level, no name, no comment, zero
// modification time), in standard base64 with "=" fill. Throws
// std::bad_alloc when memory runs out.
std::string gzipB64(std::string_view body);

// The loop's steps one at a time, each with the relay's cached clients, and
// the state the loop keeps between them: for tests that drive the loop
// step by step.
struct LoopSteps {
  // One poll and what it brought; the wait before the next poll.
  static base::Duration Once(Relay& r, const base::Context& ctx = {}) {
    Clients c = r.clients(r.store_->Get());
    return r.once(ctx, c.server, c.tally);
  }
  static WaitEnd Sleep(Relay& r, const base::Context& ctx, base::Duration d, WaitFor reason) {
    return r.sleep(ctx, d, reason);
  }
  static void ShipLogs(Relay& r, const base::Context& ctx = {}) {
    Clients c = r.clients(r.store_->Get());
    r.maybeShipLogs(ctx, *c.server);
  }
  static void Handle(Relay& r, const quillmere::RPC& rpc, const base::Context& ctx = {}) {
    Clients c = r.clients(r.store_->Get());
    r.handle(ctx, *c.server, *c.tally, rpc);
  }
  static void Deliver(Relay& r, const base::Context& ctx, const std::string& id, base::Duration deadline,
                      const quillmere::Result& result) {
    Clients c = r.clients(r.store_->Get());
    r.deliver(ctx, *c.server, id, deadline, base::json::Encode(result));
  }
  static Backoff& PollBackoff(Relay& r) { return r.bo_; }
  static uint64_t& ShippedSeq(Relay& r) { return r.shippedSeq_; }
  static const std::string& Fingerprint(Relay& r) { return r.fingerprint_; }
  static const std::optional<quillmere::LastRPC>& LastRPCSent(Relay& r) { return r.lastRPC_; }
};

}  // namespace relay
