// What the relay suites share: a settings store in a temp dir, the log ring
// behind the process-wide logger, a clock and timers the test moves by hand,
// and a relay built over them whose private steps the tests may call.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/store.h"
#include "logging/handler.h"
#include "logging/log.h"
#include "logging/ring.h"
#include "relay/internal.h"
#include "relay/relay.h"
#include "support/fixtures.h"
#include "support/quillmere_sim.h"
#include "support/tally_sim.h"

namespace relay {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A wall clock that moves only when told, and one-shot timers that fire only
// when told. The relay's loop runs on its own thread and blocks on the
// timers; the test waits for a timer to be set, then fires it.
class FakeTime {
 public:
  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  base::Context After(base::Duration d) {
    auto [ctx, fire] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(mu_);
      timers_.push_back({d, std::move(fire)});
      ++set_;
    }
    cv_.notify_all();
    return ctx;
  }
  // The duration of the oldest timer not fired yet, waiting up to 30 s of
  // real time for one to be set; nothing when none comes.
  std::optional<base::Duration> NextTimer() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return !timers_.empty(); })) return std::nullopt;
    return timers_.front().d;
  }
  // Moves the clock by the oldest timer's duration plus extra (time the
  // computer spent asleep, say), then fires that timer.
  void Fire(base::Duration extra = 0s) {
    base::CancelFunc fire;
    {
      std::lock_guard lock(mu_);
      ASSERT_FALSE(timers_.empty());
      now_ += timers_.front().d + extra;
      fire = std::move(timers_.front().fire);
      timers_.pop_front();
    }
    fire();
  }
  // Forgets the timers not fired (a wait that ended another way left them).
  void Drop() {
    std::lock_guard lock(mu_);
    timers_.clear();
  }
  // How many timers were ever set.
  int Set() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  struct Timer {
    base::Duration d;
    base::CancelFunc fire;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  base::Time now_ = base::Time(std::chrono::seconds(1772355600));  // 2026-03-01T09:00:00Z
  std::deque<Timer> timers_;
  int set_ = 0;
};

// The single gzip stream inside gz, decompressed; fails the test when there
// is anything else.
inline std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

// The loop's steps (LoopSteps: Once, Sleep, ShipLogs, Handle, Deliver and
// the state between them) are the fixture's own.
class RelayTest : public ::testing::Test, protected LoopSteps {
 protected:
  void SetUp() override {
    previous_ = logging::Default();
    CaptureLogs();
    store = config::NewStore(tmp / "config.json");
  }
  void TearDown() override { logging::SetDefault(previous_); }

  // From here on, log records go into a fresh ring (and nowhere else).
  void CaptureLogs() {
    ring = logging::NewRing(500);
    auto discard = std::make_shared<logging::TextHandler>(
        std::make_shared<logging::FanOut>(std::vector<std::shared_ptr<logging::Writer>>{}), logging::Level::Debug);
    logging::SetDefault(std::make_shared<logging::RingHandler>(discard, ring));
  }

  // Points the settings at a server and at Tally, with the simulator's
  // credentials.
  void Configure(const std::string& serverURL, int tallyPort, const std::string& secret = "secret-1") {
    ASSERT_FALSE(store->Update(
        [&](config::Config& c) {
          c.Server.BaseURL = serverURL;
          c.Server.ClientID = "agent-1";
          c.Server.Proxy = "none";
          c.Tally.Host = "127.0.0.1";
          c.Tally.Port = tallyPort;
          return base::Error();
        },
        store->Seal(secret).value()));
  }

  // A relay over the store and the ring with the fake clock and timers.
  std::shared_ptr<Relay> NewRelay(Options o = {}) {
    o.Hostname = o.Hostname.empty() ? "test-host" : o.Hostname;
    o.Now = [this] { return time.Now(); };
    o.After = [this](base::Duration d) { return time.After(d); };
    return Relay::New(store, "0.2.0", ring, std::move(o));
  }

  // The ring entries with this message.
  std::vector<logging::Entry> Logged(const std::string& message) const {
    std::vector<logging::Entry> out;
    for (auto& e : ring->Entries(0)) {
      if (e.Message == message) out.push_back(e);
    }
    return out;
  }

  testsupport::TempDir tmp;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<logging::Ring> ring;
  FakeTime time;

 private:
  std::shared_ptr<logging::Handler> previous_;
};

}  // namespace relay
