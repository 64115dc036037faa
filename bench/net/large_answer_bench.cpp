// Reading a large answer: the relay carries Tally answers of up to 64 MiB.
// Reports the throughput over loopback and how much buffer the body took
// (capacity / size: 1.0 means it was reserved once from Content-Length and
// never grew or copied).
#include <benchmark/benchmark.h>

#include "net/http.h"
#include "support/raw_server.h"

namespace {

void BM_LargeAnswer(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  testsupport::RawServer server(testsupport::Answer(testsupport::HTTPAnswer(200, std::string(size, 'x'))));
  auto client = net::NewClient({.keepAlive = true});
  double capacityRatio = 0;
  for (auto _ : state) {
    auto resp = client->Do({}, {.method = "POST", .url = server.URL(), .body = "<ENVELOPE/>"},
                           {.bodyLimit = static_cast<int64_t>(size)});
    if (!resp || resp->body.size() != size) {
      state.SkipWithError("request failed");
      return;
    }
    capacityRatio = static_cast<double>(resp->body.capacity()) / static_cast<double>(resp->body.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["capacity_over_size"] = capacityRatio;
}
BENCHMARK(BM_LargeAnswer)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
