/*
 * Checks the ring that holds the newest log entries: it numbers them from 1, drops the oldest once
 * full and answers oldest first. Most tests fill it through the real logger with ringWith and
 * compare the numbers that seqs picks out. EntriesSince serves a reader that remembers the last
 * number it saw, and the final test pins an entry's JSON.
 */
#include "logging/ring.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "logging/setup.h"
#include "testutil.h"

namespace {

std::vector<uint64_t> seqs(const std::vector<logging::Entry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.Seq);
  return out;
}

// A ring fed through the real logger, as the agent feeds it.
std::shared_ptr<logging::Ring> ringWith(int size, int records) {
  auto installed = logging::Setup("", false, false, size);
  EXPECT_TRUE(installed);
  // These go to the logger Setup installed, so a test can add more records later with
  // logging::Info.
  for (int i = 1; i <= records; ++i) logging::Info("record", {{"n", i}});
  return installed->ring;
}

TEST(Ring, EmptyRingAnswersEmpty) {
  auto ring = ringWith(3, 0);
  EXPECT_TRUE(ring->Entries(0).empty());
  EXPECT_TRUE(ring->Entries(5).empty());
  EXPECT_EQ(base::json::Encode(ring->Entries(0)), "[]");
  auto since = ring->EntriesSince(0, 0);
  EXPECT_TRUE(since.entries.empty());
  EXPECT_EQ(since.last, 0u);
  EXPECT_EQ(since.lost, 0u);
  // A size of zero or less falls back to 500.
  EXPECT_EQ(logging::NewRing(0)->Capacity(), 500u);
  EXPECT_EQ(logging::NewRing(-3)->Capacity(), 500u);
}

TEST(Ring, EntriesTakesTheNewestOldestFirst) {
  auto ring = ringWith(3, 5);
  using V = std::vector<uint64_t>;
  EXPECT_EQ(seqs(ring->Entries(0)), (V{3, 4, 5}));
  // Zero or a negative limit means everything held.
  EXPECT_EQ(seqs(ring->Entries(-1)), (V{3, 4, 5}));
  EXPECT_EQ(seqs(ring->Entries(2)), (V{4, 5}));
  EXPECT_EQ(seqs(ring->Entries(10)), (V{3, 4, 5}));
  EXPECT_EQ(ring->Entries(1)[0].Attrs.at("n"), "5");
}

TEST(Ring, EntriesSinceCountsWhatWasLost) {
  auto ring = ringWith(3, 5);
  struct Case {
    uint64_t after;
    int limit;
    std::vector<uint64_t> want;
    uint64_t lost;
  };
  // Records 1 and 2 of five are overwritten, so a reader at 0 lost two and one at 1 lost only
  // record 2. A limit keeps the oldest, {3, 4}, where Entries(2) gives {4, 5}.
  const Case cases[] = {
      {0, 0, {3, 4, 5}, 2}, {1, 0, {3, 4, 5}, 1}, {2, 0, {3, 4, 5}, 0}, {4, 0, {5}, 0},
      {5, 0, {}, 0},        {9, 0, {}, 0},        {0, 2, {3, 4}, 2},    {3, -1, {4, 5}, 0},
  };
  for (const Case& c : cases) {
    auto got = ring->EntriesSince(c.after, c.limit);
    EXPECT_EQ(seqs(got.entries), c.want) << c.after << "," << c.limit;
    // This is the ring's newest number, even when the limit stopped the list at 4.
    EXPECT_EQ(got.last, 5u);
    EXPECT_EQ(got.lost, c.lost) << c.after << "," << c.limit;
  }
}

TEST(Ring, WrapsAfterExactlyCapacity) {
  auto ring = ringWith(3, 3);
  EXPECT_EQ(seqs(ring->Entries(0)), (std::vector<uint64_t>{1, 2, 3}));
  logging::Info("fourth");
  EXPECT_EQ(seqs(ring->Entries(0)), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(ring->EntriesSince(0, 0).lost, 1u);
}

TEST(Ring, EntryJSON) {
  ZoneGuard zone("XYZ-5:30");
  logging::Entry e;
  e.Seq = 7;
  e.Time = base::Time(std::chrono::seconds(1772355600) + std::chrono::nanoseconds(120000000));
  e.Level = "WARN";
  e.Message = "poll failed <again>";
  EXPECT_EQ(
      base::json::Encode(e),
      R"({"seq":7,"time":"2026-03-01T14:30:00.12+05:30","level":"WARN","message":"poll failed \u003cagain\u003e"})");
  e.Attrs = {{"zeta", "1"}, {"alpha", "two words"}};
  // Attributes come out sorted by key, and the field is left out when there are none.
  EXPECT_EQ(
      base::json::Encode(e),
      R"({"seq":7,"time":"2026-03-01T14:30:00.12+05:30","level":"WARN","message":"poll failed \u003cagain\u003e",)"
      R"("attrs":{"alpha":"two words","zeta":"1"}})");
}

}  // namespace
