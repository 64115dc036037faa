// Log shipping against quillmere-sim.
#include <gmock/gmock.h>

#include "fixture.h"
#include "support/env.h"

using testing::EndsWith;

namespace relay {
namespace {

// Each test gets its own simulator and relay. ShipLogs is called by hand and time moves only
// through the fake clock, so a test decides exactly which lines are waiting when a shipment falls
// due.
class LogsTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    sim = testsupport::QuillmereSim::Start({"--poll-hold", "50ms"});
    ASSERT_TRUE(sim);
    Configure(sim->URL(), 9000);
    r = NewRelay();
  }

  Json Batches() { return sim->Get("/sim/logs")["batches"]; }

  std::unique_ptr<testsupport::QuillmereSim> sim;
  std::shared_ptr<Relay> r;
};

TEST_F(LogsTest, ShipsAtOnceThenAtMostEvery30Seconds) {
  // POSIX zone signs run backwards, so this zone is ahead of UTC. A local time would end in an
  // offset, while the entry's time must still end in Z.
  testsupport::ZoneGuard zone("XYZ-5:30");
  logging::Info("line one", {{"n", 1}});
  ShipLogs(*r);
  Json batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0]["entries"].size(), 1u);
  Json first = batches[0]["entries"][0];
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["message"], "line one");
  EXPECT_EQ(first["attrs"], (Json{{"n", "1"}}));
  EXPECT_THAT(first["time"].get<std::string>(), EndsWith("Z"));

  logging::Warn("line two");
  // 29 s is one short of the interval, so "line two" stays behind; the next second reaches exactly
  // 30 s, which already counts as due.
  time.Advance(29s);
  ShipLogs(*r);
  EXPECT_EQ(Batches().size(), 1u);
  time.Advance(1s);
  ShipLogs(*r);
  batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1]["entries"].size(), 1u);
  EXPECT_EQ(batches[1]["entries"][0]["message"], "line two");
  EXPECT_FALSE(batches[1]["entries"][0].contains("attrs"));

  time.Advance(30s);
  ShipLogs(*r);  // nothing new: no request
  EXPECT_EQ(sim->Count("log_batches"), 2);

  // A stopping agent ships nothing.
  logging::Info("line three");
  // The interval has passed and "line three" is waiting, so the canceled context is the one thing
  // left to hold this shipment back.
  time.Advance(30s);
  auto [stopped, cancel] = base::WithCancel({});
  cancel();
  ShipLogs(*r, stopped);
  EXPECT_EQ(sim->Count("log_batches"), 2);
}

TEST_F(LogsTest, LinesLostToTheRingAreCountedInAWarning) {
  logging::Info("before");
  ShipLogs(*r);
  const uint64_t m = ShippedSeq(*r);
  ASSERT_EQ(m, 1u);
  for (int i = 1; i <= 600; ++i) logging::Info("line", {{"n", i}});

  time.Advance(30s);
  ShipLogs(*r);
  Json batch = Batches().back()["entries"];
  ASSERT_EQ(batch.size(), 500u);
  EXPECT_EQ(batch[0]["level"], "WARN");
  EXPECT_EQ(batch[0]["message"], "agent log buffer wrapped; some lines were never shipped");
  EXPECT_EQ(batch[0]["attrs"], (Json{{"dropped", "100"}}));
  EXPECT_EQ(batch[1]["attrs"]["n"], "101");
  EXPECT_EQ(batch[499]["attrs"]["n"], "599");
  EXPECT_EQ(ShippedSeq(*r), m + 599);
  // The warning was made for the batch only.
  EXPECT_TRUE(Logged("agent log buffer wrapped; some lines were never shipped").empty());

  time.Advance(30s);
  ShipLogs(*r);
  batch = Batches().back()["entries"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["attrs"]["n"], "600");
  EXPECT_EQ(ShippedSeq(*r), m + 600);
}

TEST_F(LogsTest, FailuresKeepTheLinesForTheNextAttempt) {
  ASSERT_TRUE(sim->Post("/sim/fail", {{"endpoint", "logs"}, {"status", 404}}).is_object());
  logging::Info("kept");
  ShipLogs(*r);
  time.Advance(30s);
  ShipLogs(*r);
  EXPECT_EQ(sim->Count("faults"), 2);  // offered again, silently
  // The one entry is "kept" itself: a 404 logs no warning, and the shipped mark stays at 0.
  EXPECT_EQ(ring->Entries(0).size(), 1u);
  EXPECT_EQ(ShippedSeq(*r), 0u);

  ASSERT_TRUE(sim->Post("/sim/fail", {{"clear", true}}).is_object());
  ASSERT_TRUE(sim->Post("/sim/fail", {{"endpoint", "logs"}, {"status", 500}, {"times", 1}}).is_object());
  time.Advance(30s);
  ShipLogs(*r);
  auto warned = Logged("could not ship agent logs");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Level, "WARN");
  // The warning is logged after the batch was put together, so it counts just "kept". It then
  // enters the ring and goes out behind that line.
  EXPECT_EQ(warned[0].Attrs.at("entries"), "1");
  EXPECT_EQ(warned[0].Attrs.at("error"), "/backend/tally-agent/logs: HTTP 500");

  time.Advance(30s);
  ShipLogs(*r);
  Json batch = Batches().at(0)["entries"];
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["message"], "kept");
  EXPECT_EQ(batch[1]["message"], "could not ship agent logs");
}

TEST_F(LogsTest, NoRingNoShipping) {
  // The null pointer stands where the ring would go. The line is still logged, but this relay has
  // nothing to read it from.
  auto without = Relay::New(store, "0.2.0", nullptr, {.Now = [this] { return time.Now(); }});
  logging::Info("line");
  ShipLogs(*without);
  EXPECT_EQ(sim->Count("log_batches"), 0);
}

}  // namespace
}  // namespace relay
