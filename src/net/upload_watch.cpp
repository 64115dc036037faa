// The upload watch: a request body on a slow uplink may take the time it
// needs while it moves; one that stops moving ends as a time-out.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "net/internal.h"

namespace net::internal {

UploadWatch::UploadWatch(std::chrono::nanoseconds period, int64_t minRate, int64_t total)
    : period_(period),
      total_(total),
      need_(std::max<int64_t>(
          1, static_cast<int64_t>(static_cast<double>(minRate) * std::chrono::duration<double>(period).count()))),
      spanStart_(base::Clock::now()) {}

base::Error UploadWatch::Check(int64_t sent, std::chrono::milliseconds& wait) {
  if (period_ <= std::chrono::nanoseconds::zero() || done_) return {};
  if (sent >= total_) {
    done_ = true;
    return {};
  }
  const base::Clock::time_point now = base::Clock::now();
  if (now - spanStart_ >= period_) {
    if (sent - spanSent_ < need_) {
      return base::Error::WithDetail(
          base::TimeoutDetail{}, fmt::format("the upload stalled: {} of {} bytes sent, {} in the last {}", sent, total_,
                                             sent - spanSent_, base::FormatDuration(period_)));
    }
    spanStart_ = now;
    spanSent_ = sent;
  }
  wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(spanStart_ + period_ - now));
  return {};
}

}  // namespace net::internal
