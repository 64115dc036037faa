#include "quillmere/client.h"
#include "quillmere/internal.h"

namespace quillmere {

base::Result<int> Client::ShipLogs(const base::Context& ctx, const std::vector<LogEntry>& entries) {
  if (entries.empty()) return 0;
  LogsRequest req;
  size_t n = std::min(entries.size(), kMaxLogBatch);
  req.Entries.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
  LogsResponse answer;  // any 2xx means shipped, whatever its body
  if (base::Error err = doCall(ctx, "POST", kLogsPath, base::json::Encode(req), readIfRecord(answer))) {
    return std::unexpected(err);
  }
  return answer.Accepted;
}

std::string FormatLogTime(base::Time t) { return base::FormatRFC3339NanoUTC(t); }

}  // namespace quillmere
