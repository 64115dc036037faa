// Log shipping: the agent's new log lines go to the server at most every
// 30 s, right after a successful poll.
#include <string>

#include "logging/log.h"
#include "relay/relay.h"

namespace relay {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kShipEvery = 30s;
constexpr base::Duration kShipTimeout = 15s;
// The most entries one logs request carries (and the most read per attempt).
constexpr size_t kBatch = 500;

quillmere::LogEntry toLogEntry(const logging::Entry& e) {
  return {quillmere::FormatLogTime(e.Time), e.Level, e.Message, e.Attrs};
}

}  // namespace

void Relay::maybeShipLogs(const base::Context& ctx, quillmere::Client& server) {
  if (!ring_ || ctx.Done()) return;
  const base::Time now = now_();
  const base::Duration since = now - lastShip_;
  // A wall clock set back counts as due, or shipping would pause until the
  // clock caught up again.
  if (since >= base::Duration::zero() && since < kShipEvery) return;
  lastShip_ = now;

  const logging::EntriesAfter got = ring_->EntriesSince(shippedSeq_, static_cast<int>(kBatch));
  std::vector<quillmere::LogEntry> batch;
  batch.reserve(got.entries.size() + 1);
  if (got.lost > 0) {
    // Made for the batch only: neither logged nor put into the ring.
    batch.push_back({quillmere::FormatLogTime(now),
                     "WARN",
                     "agent log buffer wrapped; some lines were never shipped",
                     {{"dropped", std::to_string(got.lost)}}});
  }
  for (const logging::Entry& e : got.entries) batch.push_back(toLogEntry(e));
  if (batch.empty()) return;

  auto [shipCtx, cancel] = base::WithTimeout(ctx, kShipTimeout);
  base::Result<int> shipped = server.ShipLogs(shipCtx, batch);
  cancel();
  if (!shipped) {
    // A server without the logs endpoint is not worth a warning every 30 s.
    if (!quillmere::IsNotDeployed(shipped.error())) {
      logging::Warn("could not ship agent logs", {{"error", shipped.error()}, {"entries", batch.size()}});
    }
    return;
  }
  if (batch.size() < kBatch) {
    shippedSeq_ = got.last;
  } else {
    // Only the first kBatch went; the newest ring entry among them.
    const size_t sent = kBatch - (got.lost > 0 ? 1 : 0);
    shippedSeq_ = got.entries[sent - 1].Seq;
  }
}

}  // namespace relay
