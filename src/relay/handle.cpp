// One relayed request: to Tally under its own deadline, the outcome into the
// status, the result back to the server until it is delivered or given up.
#include <libdeflate.h>

#include <memory>

#include "base/text.h"
#include "logging/log.h"
#include "relay/relay.h"

namespace relay {

using namespace std::chrono_literals;

namespace {

// The delivery backoff of each result: windows of 0.5, 1, 2, 4, 8 s, then 10 s.
constexpr base::Duration kDeliverBase = 500ms;
constexpr base::Duration kDeliverMax = 10s;
// How long after the Tally deadline a result may still be delivered.
constexpr base::Duration kDeliverGrace = 60s;
// The default compression level, as zlib numbers it.
constexpr int kGzipLevel = 6;

int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

base::Duration tallyDeadline(int64_t deadlineMS) {
  if (deadlineMS >= 1 && deadlineMS <= 600000) return std::chrono::milliseconds(deadlineMS);
  return 60s;
}

std::string gzipB64(std::string_view body) {
  // One shot over the whole body: it is in memory anyway, and libdeflate
  // compresses it at the same level in far less time than zlib's streaming
  // deflate. The gzip header carries no name, no comment and no time.
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  std::unique_ptr<libdeflate_compressor, Free> c(libdeflate_alloc_compressor(kGzipLevel));
  if (!c) throw std::bad_alloc();
  const size_t bound = libdeflate_gzip_compress_bound(c.get(), body.size());
  // Left uninitialised: only the pages the compressed stream fills are ever
  // touched, so a well-compressing answer costs about its compressed size.
  auto out = std::make_unique_for_overwrite<char[]>(bound);
  const size_t n = libdeflate_gzip_compress(c.get(), body.data(), body.size(), out.get(), bound);
  return base::Base64Encode(std::string_view(out.get(), n));
}

void Relay::handle(const base::Context& ctx, quillmere::Client& server, tally::Client& tally,
                   const quillmere::RPC& rpc) {
  status_.Update([](relay::Status& s) { s.State = kSyncing; });
  const base::Duration deadline = tallyDeadline(rpc.DeadlineMS);

  tally::RawResult raw;
  if (auto body = base::Base64Decode(rpc.BodyB64); !body) {
    raw.Outcome = tally::OutcomeNotSent;
    raw.Err = base::Wrap(body.error(), "the server's request body is not valid base64");
  } else {
    auto [tallyCtx, cancel] = base::WithTimeout(ctx, deadline);
    raw = tally.Do(tallyCtx, tally::RawRequest{.Body = std::move(*body),
                                               .ContentType = rpc.ContentType,
                                               .Headers = rpc.Headers,
                                               .MaxResponseBytes = rpc.MaxResponseBytes});
    cancel();
  }

  const size_t bytes = raw.Body.size();
  quillmere::Result result{.Outcome = raw.Outcome,
                           .Status = raw.Status,
                           .ContentType = raw.ContentType,
                           .BodyGzipB64 = raw.Body.empty() ? std::string() : gzipB64(raw.Body),
                           .Truncated = raw.Truncated,
                           .ElapsedMS = wholeMillis(raw.Elapsed),
                           .Error = raw.Err ? raw.Err.Message() : std::string()};
  // The answer is carried on compressed; the body itself is not held
  // through the delivery.
  std::string().swap(raw.Body);

  logging::Info("relayed a request", {{"rpc", rpc.ID},
                                      {"outcome", result.Outcome},
                                      {"status", result.Status},
                                      {"ms", result.ElapsedMS},
                                      {"bytes", bytes},
                                      {"truncated", result.Truncated},
                                      {"error", result.Error}});
  record(rpc.ID, raw);
  deliver(ctx, server, rpc.ID, deadline, result);
  status_.Update([](relay::Status& s) {
    if (s.State == kSyncing) s.State = kIdle;
  });
}

void Relay::record(const std::string& id, const tally::RawResult& raw) {
  RPCView view{.ID = id,
               .Outcome = raw.Outcome,
               .Status = raw.Status,
               .ElapsedMS = wholeMillis(raw.Elapsed),
               .At = now_(),
               .Error = raw.Err ? raw.Err.Message() : std::string()};
  lastRPC_ = quillmere::LastRPC{.ID = id, .Outcome = raw.Outcome, .Status = raw.Status, .ElapsedMS = view.ElapsedMS};
  const TallySeen seen =
      tallySeen(raw.Outcome, raw.Status, raw.ContentType, raw.Body, raw.Truncated, raw.Elapsed, raw.Err);
  status_.Update([&](relay::Status& s) {
    s.LastRPC = view;
    if (view.Outcome == tally::OutcomeAnswered) {
      ++s.Counts.Answered;
    } else if (view.Outcome == tally::OutcomeNotSent) {
      ++s.Counts.NotSent;
    } else {
      ++s.Counts.Unknown;
    }
    s.Tally = seen;
  });
}

void Relay::deliver(const base::Context& ctx, quillmere::Client& server, const std::string& id, base::Duration deadline,
                    const quillmere::Result& result) {
  const base::Time giveUp = now_() + deadline + kDeliverGrace;
  backoff bo = newBackoff(kDeliverBase, kDeliverMax);
  for (;;) {
    // Once the agent is stopping, the result gets one more attempt of its
    // own, under a context that the stop no longer cancels. An attempt that
    // the stop itself cut short does not count as that last one.
    const bool last = ctx.Done();
    auto [attempt, cancel] =
        last ? base::WithTimeout(base::WithoutCancel(ctx), stopBudget_) : base::WithTimeout(ctx, resultBudget_);
    base::Error err = server.PostResult(attempt, id, result.Outcome, result.Status, result.ContentType,
                                        result.BodyGzipB64, result.Truncated, result.ElapsedMS, result.Error);
    cancel();
    if (!err) return;

    const int status = quillmere::StatusOf(err);
    if (status == 410) {
      logging::Warn("the server had already settled this request", {{"rpc", id}});
      return;
    }
    if (status >= 400 && status <= 499) {
      logging::Warn("the server refused the result", {{"rpc", id}, {"error", err}});
      return;
    }
    if (last || now_() > giveUp) {
      logging::Warn("giving up delivering a result", {{"rpc", id}, {"error", err}});
      return;
    }
    if (ctx.Done()) continue;  // straight to the last attempt

    const base::Duration wait = bo.Next();
    logging::Info("could not deliver a result; retrying",
                  {{"rpc", id}, {"error", err}, {"retry_in", base::Round(wait, 1ms)}});
    (void)wake_.Wait(ctx, after_(wait), false);
  }
}

}  // namespace relay
