#include "base/time.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"

namespace {

using testsupport::ZoneGuard;

base::Time at(int64_t unixSeconds, int64_t nanos) {
  return base::Time(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos));
}

constexpr int64_t kMarch1 = 1772355600;  // 2026-03-01T09:00:00Z

TEST(Time, RFC3339InTheLocalZoneDropsTrailingZeros) {
  ZoneGuard zone("XYZ-5:30");
  EXPECT_EQ(base::FormatRFC3339Nano(at(kMarch1, 0)), "2026-03-01T14:30:00+05:30");
  EXPECT_EQ(base::FormatRFC3339Nano(at(kMarch1, 500000000)), "2026-03-01T14:30:00.5+05:30");
  EXPECT_EQ(base::FormatRFC3339Nano(at(kMarch1, 123456789)), "2026-03-01T14:30:00.123456789+05:30");
  EXPECT_EQ(base::FormatRFC3339Nano(at(kMarch1, 1000)), "2026-03-01T14:30:00.000001+05:30");
  EXPECT_EQ(base::FormatRFC3339NanoUTC(at(kMarch1, 0)), "2026-03-01T09:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Millis(at(kMarch1, 7000000)), "2026-03-01T14:30:00.007+05:30");
  EXPECT_EQ(base::FormatClock(at(kMarch1, 999999999)), "14:30:00");
}

TEST(Time, ZoneWestOfUTCAndUTCItself) {
  {
    ZoneGuard zone("ABC+3");
    EXPECT_EQ(base::FormatRFC3339Millis(at(kMarch1, 0)), "2026-03-01T06:00:00.000-03:00");
  }
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(base::FormatRFC3339Nano(at(kMarch1, 0)), "2026-03-01T09:00:00Z");
  }
}

TEST(Time, BeforeTheEpoch) {
  ZoneGuard zone("UTC0");
  EXPECT_EQ(base::FormatRFC3339Nano(at(-1, 500000000)), "1969-12-31T23:59:59.5Z");
}

// Every logging thread formats local times at once, usually with TZ unset
// (the computer's own zone), where the C library rebuilds its zone state on
// each call.
TEST(Time, LocalTimesFromManyThreads) {
  ZoneGuard zone(nullptr);
  const std::string want = base::FormatRFC3339Millis(at(kMarch1, 0));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&want] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(base::FormatRFC3339Millis(at(kMarch1, 0)), want);
    });
  }
}

}  // namespace
