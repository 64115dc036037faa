// A large result on a slow office uplink, as a whole process: the real
// agent (build/quillmere-tally-agent console) between tally-sim and
// quillmere-sim, its traffic to the server through a forwarder that carries
// what the agent sends at 128 KiB/s (1 Mbit/s) with small socket buffers
// (testsupport::SlowUplink). Tally answers 10 MiB that do not compress;
// the result the agent posts is some 13.3 MiB of base64.
//
// Prints how long the result took from the request's dispatch to the
// server taking it, how many result posts the server saw, and whether the
// agent warned about the result. Goal: one post, no warning, about 105 s.
//   --mib N     the answer's size (default 10)
//   --kib-s N   the uplink's rate in KiB/s (default 128)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/sys.h"
#include "base/text.h"
#include "support/agent.h"
#include "support/quillmere_sim.h"
#include "support/slow_uplink.h"
#include "support/tally_sim.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  int64_t mib = 10, kibPerSecond = 128;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--kib-s") == 0) kibPerSecond = std::atoll(argv[i + 1]);
  }
  testsupport::TempDir dir;
  auto answer = base::RandomBytes(static_cast<size_t>(mib) << 20);
  if (!answer || base::WriteFile(dir / "answer.bin", *answer, 0600)) {
    fmt::print(stderr, "could not write the answer\n");
    return 1;
  }
  auto sim = testsupport::QuillmereSim::Start({"--poll-hold", "5s"});
  auto tally = testsupport::TallySim::Start({"--answer-file", dir / "answer.bin", "--encoding", "utf8"});
  if (!sim || !tally) return 1;
  testsupport::SlowUplink uplink(sim->Port(), kibPerSecond * 1024);
  testsupport::Agent agent;
  agent.WriteSettings({.serverURL = uplink.URL(), .tallyPort = tally->Port(), .tallyTimeoutMS = 60000});
  agent.Start();
  if (!agent.WaitForLog("relay started")) return 1;

  const auto start = std::chrono::steady_clock::now();
  sim->Post("/sim/rpc", {{"rpc_id", "big"}, {"body", "<x/>"}, {"deadline_ms", 60000}});
  auto results = sim->Get("/sim/results?rpc_id=big&wait_ms=600000&min=1")["results"];
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string log = agent.Log();
  const bool warned = log.find("level=WARN") != std::string::npos;
  const bool whole = results.size() == 1 && results[0].value("body_size", int64_t{0}) == (mib << 20);
  fmt::print("uplink {} KiB/s, answer {} MiB that does not compress\n", kibPerSecond, mib);
  fmt::print("  result taken after {:.1f} s; posts the server took: {}; carried to the server: {:.1f} MiB\n", seconds,
             results.size(), static_cast<double>(uplink.Carried()) / (1 << 20));
  fmt::print("  whole: {}; a warning in the agent's log: {}\n", whole ? "yes" : "no", warned ? "yes" : "no");
  agent.Stop();
  return whole && !warned ? 0 : 1;
}
