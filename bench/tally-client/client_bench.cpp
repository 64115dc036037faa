// One relayed exchange with Tally: Client::Do against tally-sim, side by
// side with the curl command line posting the same body to the same
// simulator. Goal: the agent's exchange is no slower than the curl command.
//
// Two loads: a 1 KiB request echoed back, and a small request whose answer
// is 32 MiB. Both sides open a fresh connection per request; the curl figure
// includes starting the curl process, as a person measuring "how long does
// Tally take" at the command line would see it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "base/process.h"
#include "support/fixtures.h"
#include "support/tally_sim.h"
#include "tally/client.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kSmall = 1024;
constexpr int64_t kLarge = 32 << 20;

std::string requestBody() {
  std::string body = "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><ID>Ledgers</ID></HEADER><BODY>";
  body.resize(kSmall - 20, ' ');
  body += "</BODY></ENVELOPE>\r\n";
  return body;
}

// One simulator per load, started on first use and kept for the run.
const testsupport::TallySim* simFor(int64_t answer) {
  static std::unique_ptr<testsupport::TallySim> echo, large;
  auto& sim = answer == kSmall ? echo : large;
  if (!sim) {
    std::vector<std::string> args{"--echo"};
    if (answer != kSmall) args = {"--answer-size", std::to_string(kLarge)};
    sim = testsupport::TallySim::Start(args, false);
  }
  return sim.get();
}

void BM_Do(benchmark::State& state) {
  const int64_t answer = state.range(0);
  const testsupport::TallySim* sim = simFor(answer);
  if (!sim) {
    state.SkipWithError("tally-sim did not start");
    return;
  }
  auto client = tally::New("127.0.0.1", sim->Port(), {}, 60s, "");
  const tally::RawRequest req{
      .Body = requestBody(), .ContentType = "text/xml;charset=utf-8", .MaxResponseBytes = 64 << 20};
  for (auto _ : state) {
    tally::RawResult r = client->Do({}, req);
    if (r.Outcome != tally::Outcome::Answered || static_cast<int64_t>(r.Body.size()) != answer) {
      state.SkipWithError(
          ("exchange failed: " + std::string(tally::OutcomeText(r.Outcome)) + " " + r.Err.Message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(r.Body.data());
  }
  state.SetBytesProcessed(state.iterations() * (kSmall + answer));
}

void BM_CurlCommand(benchmark::State& state) {
  const int64_t answer = state.range(0);
  const testsupport::TallySim* sim = simFor(answer);
  if (!sim) {
    state.SkipWithError("tally-sim did not start");
    return;
  }
  testsupport::TempDir dir;
  const std::string bodyFile = dir / "body.xml";
  std::ofstream(bodyFile, std::ios::binary) << requestBody();
  const std::vector<std::string> argv{"curl",
                                      "-s",
                                      "-S",
                                      "-f",
                                      "-o",
                                      "/dev/null",
                                      "-H",
                                      "Content-Type: text/xml;charset=utf-8",
                                      "--data-binary",
                                      "@" + bodyFile,
                                      sim->URL() + "/"};
  for (auto _ : state) {
    auto curl = base::Process::Start({.argv = argv});
    if (!curl) {
      state.SkipWithError(("could not start curl: " + curl.error().Message()).c_str());
      return;
    }
    if (curl->Wait() != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * (kSmall + answer));
}

BENCHMARK(BM_Do)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommand)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
