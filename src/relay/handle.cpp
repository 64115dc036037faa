// One relayed request: to Tally under its own deadline, the outcome into the
// status, the result back to the server until it is delivered or given up.
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "logging/log.h"
#include "net/http.h"
#include "relay/internal.h"
#include "relay/relay.h"

namespace relay {

using namespace std::chrono_literals;

namespace {

// The delivery backoff of each result: windows of 0.5, 1, 2, 4, 8 s, then 10 s.
constexpr base::Duration kDeliverBase = 500ms;
constexpr base::Duration kDeliverMax = 10s;
// How long after the Tally deadline a result may still be delivered.
constexpr base::Duration kDeliverGrace = 60s;

int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Puts the state back from Syncing to Idle however handle ends.
class SyncingScope {
 public:
  explicit SyncingScope(Holder& status) : status_(status) {
    status_.Update([](relay::Status& s) { s.State = State::Syncing; });
  }
  ~SyncingScope() {
    status_.Update([](relay::Status& s) {
      if (s.State == State::Syncing) s.State = State::Idle;
    });
  }
  SyncingScope(const SyncingScope&) = delete;
  SyncingScope& operator=(const SyncingScope&) = delete;

 private:
  Holder& status_;
};

}  // namespace

base::Duration tallyDeadline(int64_t deadlineMS) {
  if (deadlineMS >= 1 && deadlineMS <= 600000) return std::chrono::milliseconds(deadlineMS);
  return 60s;
}

tally::RawResult Relay::exchange(const base::Context& ctx, tally::Client& tally, const quillmere::RPC& rpc,
                                 base::Duration deadline, Packer& packer) {
  tally::RawResult raw;
  raw.Outcome = tally::Outcome::NotSent;
  try {
    auto body = base::Base64Decode(rpc.BodyB64);
    if (!body) {
      raw.Err = base::Wrap(body.error(), "the server's request body is not valid base64");
      return raw;
    }
    if (ctx.Done()) {
      raw.Err = base::Wrap(ctx.Err(), "the agent was stopping");
      return raw;
    }
    auto [tallyCtx, cancel] = base::WithTimeout(ctx, deadline);
    raw = tally.Do(tallyCtx, tally::RawRequest{.Body = std::move(*body),
                                               .ContentType = rpc.ContentType,
                                               .Headers = rpc.Headers,
                                               .MaxResponseBytes = rpc.MaxResponseBytes,
                                               .Sink = &packer});
    cancel();
  } catch (...) {
    // Do reports its own failures; what throws is making the request
    // (decoding or copying its body), so Tally has not seen it.
    raw = {};
    raw.Outcome = tally::Outcome::NotSent;
    raw.Err = base::Wrap(base::CurrentException(), "the request could not be prepared");
    return raw;
  }
  // A stop that cut the request short before it went out says so, rather
  // than leaving the server to guess from "context canceled".
  if (raw.Outcome == tally::Outcome::NotSent && ctx.Done() && base::Is(raw.Err, base::ErrCanceled())) {
    raw.Err = base::Wrap(raw.Err, "the agent was stopping");
  }
  return raw;
}

void Relay::handle(const base::Context& ctx, quillmere::Client& server, tally::Client& tally,
                   const quillmere::RPC& rpc) {
  // A result that could not be posted is work done for nobody: Tally never
  // sees such a request.
  if (base::Error err = quillmere::CheckRequestID(rpc.ID)) {
    logging::Warn("skipped a request whose result could not be posted", {{"rpc", rpc.ID}, {"error", err}});
    return;
  }
  SyncingScope syncing(status_);
  const base::Duration deadline = tallyDeadline(rpc.DeadlineMS);

  // The answer is compressed as it arrives and becomes the text that is
  // posted; nothing of it is held whole.
  Packer packer;
  const tally::RawResult raw = exchange(ctx, tally, rpc, deadline, packer);
  const bool answered = raw.Outcome == tally::Outcome::Answered && !raw.Truncated;
  const int64_t bytes = answered ? packer.Size() : 0;

  quillmere::Result result{.Outcome = std::string(tally::OutcomeText(raw.Outcome)),
                           .Status = raw.Status,
                           .ContentType = raw.ContentType,
                           .Truncated = raw.Truncated,
                           .ElapsedMS = wholeMillis(raw.Elapsed),
                           .Error = raw.Err ? raw.Err.Message() : std::string()};
  std::string_view posted;  // the encoded record, in the packer or in plain
  std::string plain;
  base::Error lost;
  if (bytes > 0) {
    base::Result<std::string_view> record = packer.Finish();
    if (record) record = packer.Record(result);
    if (record) {
      posted = *record;
    } else {
      lost = record.error();
    }
  }
  if (lost) {
    // The outcome still goes to the server, with why the answer is missing.
    result.Error = fmt::format("Tally's answer of {} bytes could not be carried: {}", bytes, lost.Message());
    logging::Error("could not carry Tally's answer", {{"rpc", rpc.ID}, {"bytes", bytes}, {"error", lost}});
  }
  if (posted.empty()) {
    plain = base::json::Encode(result);
    posted = plain;
  }

  // A request that Tally did not answer is a problem wherever problems are
  // listed (the page's "Warnings and errors", the server's copy of the log):
  // a warning, with the same words.
  const logging::Attr attrs[] = {
      {"rpc", rpc.ID},  {"outcome", result.Outcome},     {"status", result.Status}, {"ms", result.ElapsedMS},
      {"bytes", bytes}, {"truncated", result.Truncated}, {"error", result.Error}};
  logging::Log(raw.Outcome == tally::Outcome::Answered ? logging::Level::Info : logging::Level::Warn,
               "relayed a request", attrs);
  record(rpc.ID, raw, result, tally, inForce(tally));
  const Delivery delivery = deliver(ctx, server, rpc.ID, deadline, posted);
  status_.Update([&](relay::Status& s) {
    if (s.LastRPC && s.LastRPC->ID == rpc.ID) s.LastRPC->Delivery = delivery;
  });
}

void Relay::record(const std::string& id, const tally::RawResult& raw, const quillmere::Result& result,
                   const tally::Client& used, bool current) {
  RPCView view{.ID = id,
               .Outcome = raw.Outcome,
               .Status = result.Status,
               .ElapsedMS = result.ElapsedMS,
               .At = now_(),
               .Error = result.Error,
               .Tally = used.Address()};
  lastRPC_ =
      quillmere::LastRPC{.ID = id, .Outcome = result.Outcome, .Status = result.Status, .ElapsedMS = result.ElapsedMS};
  const TallySeen seen = tallySeen(raw);
  status_.Update([&](relay::Status& s) {
    s.LastRPC = view;
    switch (view.Outcome) {
      case tally::Outcome::Answered:
        ++s.Counts.Answered;
        break;
      case tally::Outcome::NotSent:
        ++s.Counts.NotSent;
        break;
      case tally::Outcome::Unknown:
        ++s.Counts.Unknown;
        break;
    }
    if (!current) return;
    s.Tally = seen;
    NoteTally(s, raw.Outcome == tally::Outcome::Answered, view.At);
  });
}

Delivery Relay::deliver(const base::Context& ctx, quillmere::Client& server, const std::string& id,
                        base::Duration deadline, std::string_view result) {
  // A large result on a slow uplink takes its time: each attempt, and the
  // delivery as a whole, are allowed what the slowest acceptable uplink
  // needs for its size; an attempt whose upload stops moving ends sooner.
  const int64_t bytes = static_cast<int64_t>(result.size());
  const base::Duration forSize = std::chrono::seconds(bytes / quillmere::kMinUploadRate);
  const base::Duration budget = deadline + kDeliverGrace + forSize;
  // The budget runs on two clocks: the wall clock counts time asleep; the
  // time the attempts and the waits between them took keeps a wall clock
  // set back from stretching it.
  const base::Time wallStart = now_();
  base::Duration spent{0};
  Backoff bo = newBackoff(kDeliverBase, kDeliverMax);
  bool sentWhole = false;  // some attempt got the whole result out
  int attempts = 0;
  for (;;) {
    // Once the agent is stopping, the result gets one more attempt of its
    // own, under a context that the stop no longer cancels. An attempt that
    // the stop itself cut short does not count as that last one.
    const bool last = ctx.Done();
    auto [attempt, cancel] = last ? base::WithTimeout(base::WithoutCancel(ctx), stopBudget_)
                                  : base::WithTimeout(ctx, resultBudget_ + forSize);
    base::Error err;
    const auto attemptStart = base::Clock::now();
    try {
      ++attempts;
      err = server.PostResultJSON(attempt, id, result);
    } catch (...) {
      err = base::CurrentException();  // an attempt that could not even be made is a passing failure
    }
    cancel();
    spent += base::Clock::now() - attemptStart;
    if (!err) return Delivery::Delivered;

    const int status = quillmere::StatusOf(err);
    // The whole result went out and no answer came back: the server may
    // hold it. (An error answer says that it does not.)
    const auto* transport = base::As<net::TransportError>(err);
    sentWhole = sentWhole || (transport && transport->requestSent);
    if (status == 410) {
      logging::Warn("the server had already settled this request", {{"rpc", id}});
      return Delivery::Settled;
    }
    if (status >= 400 && status <= 499) {
      logging::Warn("the server refused the result", {{"rpc", id}, {"error", err}});
      return Delivery::Refused;
    }
    if (last || now_() - wallStart > budget || spent > budget) {
      if (sentWhole) {
        logging::Warn("could not confirm that the server took a result",
                      {{"rpc", id}, {"bytes", bytes}, {"attempts", attempts}, {"error", err}});
        return Delivery::Unconfirmed;
      }
      logging::Warn("giving up delivering a result",
                    {{"rpc", id}, {"bytes", bytes}, {"attempts", attempts}, {"error", err}});
      return Delivery::NotDelivered;
    }
    if (ctx.Done()) continue;  // straight to the last attempt

    const base::Duration wait = bo.Next();
    logging::Info("could not deliver a result; retrying",
                  {{"rpc", id}, {"error", err}, {"retry_in", base::Round(wait, 1ms)}});
    if (wake_.Wait(ctx, after_(wait), false) == Fired::Timer) spent += wait;
  }
}

}  // namespace relay
