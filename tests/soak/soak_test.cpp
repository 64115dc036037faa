// The soak: the real agent relays many requests with answers of mixed sizes
// (1 KiB to 8 MiB) and outcomes between quillmere-sim and tally-sim, while a
// browser-like client reads the console every second. Its resident memory,
// open descriptors and threads must stay flat after the warm-up, and every
// request must have exactly one result, with Tally's answer intact.
//
// QTA_SOAK_REQUESTS sets how many requests (default 1000, what CI runs);
// scripts/soak runs the long one and prints the figures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <httplib.h>

#include "base/file.h"
#include "base/text.h"
#include "support/agent.h"
#include "support/quillmere_sim.h"
#include "support/tally_sim.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// One reading of the agent's resources.
struct Sample {
  int64_t done = 0;  // results the server had taken
  int64_t rssKiB = 0;
  int64_t fds = 0;
  int64_t threads = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string status = base::ReadFile(proc + "/status").value_or("");
  auto field = [&](const char* name) -> int64_t {
    size_t at = status.find(name);
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + std::strlen(name));
  };
  s.rssKiB = field("VmRSS:");
  s.threads = field("Threads:");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// What a request is and what its result must say.
struct Expected {
  std::string outcome;
  bool truncated = false;
  size_t size = 0;  // Tally's answer (the echoed body), when carried whole
  uint32_t crc = 0;
};

// An answer size: 90% from 1 to 64 KiB, 9% to 1 MiB, 1% to 8 MiB.
size_t drawSize(std::mt19937_64& random) {
  const int bucket = static_cast<int>(random() % 100);
  const size_t top = bucket < 90 ? 64 << 10 : bucket < 99 ? 1 << 20 : 8 << 20;
  return 1024 + random() % (top - 1024 + 1);
}

uint32_t crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Tally's export of the size this header names (tally-sim --help).
constexpr const char* kSizeHeader = "X-Sim-Answer-Size";

std::string drawBody(std::mt19937_64& random, size_t n) {
  std::string body = "<ENVELOPE>";
  body.reserve(n);
  static const char kText[] = "abcdefghijklmnopqrstuvwxyz0123456789 <>/=\"\n";
  while (body.size() < n) body.push_back(kText[random() % (sizeof kText - 1)]);
  return body;
}

TEST(Soak, ManyRequestsLeaveTheAgentFlatAndEveryResultDeliveredOnce) {
  const char* env = std::getenv("QTA_SOAK_REQUESTS");
  const int total = env ? std::max(100, std::atoi(env)) : 1000;
  auto sim = testsupport::QuillmereSim::Start({"--poll-hold", "1s", "--no-bodies"});
  ASSERT_TRUE(sim);
  auto tally = testsupport::TallySim::Start({"--echo"}, false);
  ASSERT_TRUE(tally);
  testsupport::Agent agent;
  agent.WriteSettings({.serverURL = sim->URL(), .tallyPort = tally->Port()});
  agent.Start();
  ASSERT_FALSE(sim->Get("/sim/polls?wait_ms=20000")["polls"].empty()) << agent.Log();

  // The page's reads, once a second, for as long as the run lasts.
  std::atomic<bool> running = true;
  std::atomic<int> pageReads = 0, pageFailures = 0;
  std::jthread page([&] {
    while (running) {
      for (const char* target : {"/api/status", "/api/logs?limit=300"}) {
        auto res = agent.Console("GET", target);
        ++(res && res->first == 200 ? pageReads : pageFailures);
      }
      for (int i = 0; i < 10 && running; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<Sample> samples;
  std::map<std::string, Expected> expected;
  std::mt19937_64 random(20261215);
  httplib::Client tallyDirect("127.0.0.1", tally->Port());
  const auto start = std::chrono::steady_clock::now();
  auto lastSample = start - 1s;
  int sent = 0;
  int64_t done = 0;
  while (done < total) {
    // A few requests queued ahead, so that the agent always has work.
    while (sent < total && sent - done < 8) {
      const std::string id = fmt::format("soak-{}", ++sent);
      const int kind = static_cast<int>(random() % 100);
      Json rpc;
      Expected e{.outcome = "answered"};
      if (kind < 5) {
        rpc = {{"raw", {{"rpc_id", id}, {"body_b64", "%%not base64%%"}}}};
        e.outcome = "not_sent";
      } else if (kind < 10) {
        rpc = {{"rpc_id", id}, {"body", "<x/>"}, {"headers", {{"bad name", "x"}}}};
        e.outcome = "not_sent";
      } else if (kind < 25) {
        // Tally echoes the request: the server's bytes come back as sent.
        const std::string body = drawBody(random, 1024 + random() % (63 << 10));
        rpc = {{"rpc_id", id}, {"body_b64", base::Base64Encode(body)}, {"content_type", "text/xml"}};
        e.size = body.size();
        e.crc = crc(body);
      } else {
        // Tally answers with an export of the drawn size (cut to half of it
        // for some), which the test also fetches straight from Tally.
        const size_t size = drawSize(random);
        const std::string sizeText = std::to_string(size);
        rpc = {{"rpc_id", id}, {"body", "<ENVELOPE>" + id + "</ENVELOPE>"}, {"headers", {{kSizeHeader, sizeText}}}};
        if (kind < 30) {
          rpc["max_response_bytes"] = size / 2;
          e.truncated = true;
        } else {
          auto direct = tallyDirect.Post("/", {{kSizeHeader, sizeText}}, "<ENVELOPE/>", "text/xml");
          ASSERT_TRUE(direct && direct->body.size() == size);
          e.size = size;
          e.crc = crc(direct->body);
        }
      }
      expected[id] = e;
      ASSERT_TRUE(sim->Post("/sim/rpc", rpc).is_object());
    }
    const int64_t before = done;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          done = sim->Count("results");
          return done > before || !agent.Running();
        },
        60s))
        << "no progress at " << done << "\n"
        << agent.Log().substr(0, 4000);
    ASSERT_TRUE(agent.Running()) << agent.Log();
    if (std::chrono::steady_clock::now() - lastSample >= 1s) {
      lastSample = std::chrono::steady_clock::now();
      Sample s = sample(agent.Pid());
      s.done = done;
      samples.push_back(s);
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  running = false;
  page.join();

  // Every request: one result, as expected.
  Json results = sim->Get("/sim/results")["results"];
  ASSERT_EQ(results.size(), static_cast<size_t>(total));
  std::map<std::string, int> seen;
  for (const Json& r : results) {
    const std::string id = r["rpc_id"];
    SCOPED_TRACE(id);
    ++seen[id];
    EXPECT_FALSE(r["duplicate"].get<bool>());
    ASSERT_TRUE(expected.contains(id));
    const Expected& e = expected[id];
    EXPECT_EQ(r["result"]["outcome"], e.outcome);
    if (e.outcome != "answered") continue;
    EXPECT_EQ(r["result"]["truncated"], e.truncated);
    if (!e.truncated) {
      EXPECT_EQ(r.value("body_size", size_t{0}), e.size);
      EXPECT_EQ(r.value("body_crc32", uint32_t{0}), e.crc);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(total));

  // Flat after warm-up: the first tenth of the run warms up; the rest may
  // not grow beyond the warm-up's peak by more than these bounds.
  const auto warm = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.done >= total / 10; });
  ASSERT_NE(warm, samples.end());
  Sample peakWarm{}, peakAfter{};
  for (auto it = samples.begin(); it != samples.end(); ++it) {
    Sample& peak = it <= warm ? peakWarm : peakAfter;
    peak.rssKiB = std::max(peak.rssKiB, it->rssKiB);
    peak.fds = std::max(peak.fds, it->fds);
    peak.threads = std::max(peak.threads, it->threads);
  }
  constexpr int64_t kRSSGrowthKiB = 48 << 10;  // one 8 MiB answer in its three forms, and then some
  constexpr int64_t kFDGrowth = 4;
  constexpr int64_t kThreadGrowth = 2;
  const Sample last = sample(agent.Pid());
  fmt::print(
      "soak: {} requests in {:.1f} s; {} page reads ({} failed); after warm-up RSS {} KiB, {} fds, {} threads; "
      "peak after {} KiB, {} fds, {} threads; at the end {} KiB, {} fds, {} threads\n",
      total, std::chrono::duration<double>(took).count(), pageReads.load(), pageFailures.load(), peakWarm.rssKiB,
      peakWarm.fds, peakWarm.threads, peakAfter.rssKiB, peakAfter.fds, peakAfter.threads, last.rssKiB, last.fds,
      last.threads);
  EXPECT_LE(peakAfter.rssKiB, peakWarm.rssKiB + kRSSGrowthKiB);
  EXPECT_LE(peakAfter.fds, peakWarm.fds + kFDGrowth);
  EXPECT_LE(peakAfter.threads, peakWarm.threads + kThreadGrowth);
  EXPECT_EQ(pageFailures.load(), 0);
  EXPECT_EQ(agent.Stop(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
