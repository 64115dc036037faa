// The fixture most server client tests share: a real quillmere-sim per test
// and clients for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "quillmere/client.h"
#include "support/quillmere_sim.h"

namespace quillmere_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

inline constexpr const char* kClientID = "agent-1";
inline constexpr const char* kSecret = "secret-1";
inline constexpr const char* kUserAgent = "quillmere-tally-agent/0.2.0";

class SimTest : public ::testing::Test {
 protected:
  // Extra quillmere-sim options for this suite.
  virtual std::vector<std::string> SimArgs() const { return {"--poll-hold", "200ms"}; }

  void SetUp() override {
    sim = testsupport::QuillmereSim::Start(SimArgs());
    ASSERT_TRUE(sim);
  }

  // A client for the simulator; "none" keeps any proxy of the test's
  // environment out of the way.
  std::shared_ptr<quillmere::Client> NewClient(std::string secret = kSecret, quillmere::Options options = {}) {
    if (options.caFile.empty()) options.caFile = sim->CAFile();
    return quillmere::New(sim->URL(), kClientID, std::move(secret), kUserAgent, "none", 0s, std::move(options));
  }

  // Makes the simulator answer endpoint as rule says (POST /sim/fail).
  void Fail(const Json& rule) { ASSERT_TRUE(sim->Post("/sim/fail", rule).is_object()); }

  base::Context ctx;
  std::unique_ptr<testsupport::QuillmereSim> sim;
};

}  // namespace quillmere_test
