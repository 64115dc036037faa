#include "relay/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace std::chrono_literals;

namespace relay {
namespace {

// The windows a backoff draws from: with a source that records its argument
// n, the window is the floor plus n.
std::vector<std::chrono::nanoseconds> windows(Backoff& b, int n) {
  std::vector<std::chrono::nanoseconds> out;
  int64_t asked = 0;
  b.rnd = [&](int64_t limit) {
    asked = limit;
    return limit - 1;  // the longest wait the window allows
  };
  for (int i = 0; i < n; ++i) {
    asked = 0;
    std::chrono::nanoseconds wait = b.Next();
    EXPECT_EQ(wait, b.base / 10 + std::chrono::nanoseconds(asked - 1));
    out.push_back(b.base / 10 + std::chrono::nanoseconds(asked));
  }
  return out;
}

TEST(Backoff, WindowsDoubleUpToTheMaximum) {
  using W = std::vector<std::chrono::nanoseconds>;
  Backoff poll = newBackoff(1s, 60s);
  EXPECT_EQ(windows(poll, 9), (W{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  poll.Reset();
  EXPECT_EQ(windows(poll, 2), (W{1s, 2s}));

  Backoff delivery = newBackoff(500ms, 10s);
  EXPECT_EQ(windows(delivery, 7), (W{500ms, 1s, 2s, 4s, 8s, 10s, 10s}));

  // However long it runs, and whatever base and max it was given, the
  // window stays at max.
  Backoff huge = newBackoff(1h, 1000h);
  std::vector<std::chrono::nanoseconds> w = windows(huge, 40);
  EXPECT_EQ(w[9], 512h);
  EXPECT_EQ(w[10], 1000h);
  EXPECT_EQ(w[39], 1000h);
}

TEST(Backoff, NeverBelowATenthOfTheBase) {
  Backoff b = newBackoff(1s, 60s);
  b.rnd = [](int64_t) { return 0; };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.Next(), 100ms);
  // A window that is not above the floor gives the floor without a draw.
  Backoff flat = newBackoff(1s, 50ms);
  flat.rnd = [](int64_t) -> int64_t {
    ADD_FAILURE() << "no draw expected";
    return 0;
  };
  EXPECT_EQ(flat.Next(), 100ms);
}

TEST(Backoff, TheSystemSourceDrawsEvenlyInRange) {
  Backoff b = newBackoff(1s, 60s);
  std::set<int64_t> seen;
  for (int i = 0; i < 300; ++i) {
    int64_t v = b.rnd(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  for (int i = 0; i < 50; ++i) {
    std::chrono::nanoseconds w = b.Next();
    EXPECT_GE(w, 100ms);
    EXPECT_LT(w, 60s);
  }
}

}  // namespace
}  // namespace relay
