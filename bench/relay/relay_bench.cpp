// The relay's figures.
//
// First, with Google Benchmark, the compression behind every result:
// gzipB64 (the packer: zlib at the default level, blocks compressed on every
// core, one gzip stream) beside one zlib stream on one core, on a 64 MiB
// XML-like answer in UTF-8 and in Tally's UTF-16LE.
//
// Then the real agent (build/quillmere-tally-agent console) as a whole
// process, between tally-sim and a stand-in Quillmere server inside this
// program (it time-stamps each dispatch and each result on the monotonic
// clock, which the simulator's millisecond stamps cannot):
//   - the relay cycle for a 1 KiB request and a 1 KiB answer over 1000
//     requests: median and p99, and the agent's own share (the cycle less
//     what the two servers take, measured by talking to them directly);
//   - a 64 MiB answer, an export (UTF-16LE, as Tally writes by default) and
//     bytes that do not compress, each with a fresh agent: its peak resident
//     memory over the answer size (goals <= 0.5 and <= 1.6, the agent's
//     baseline included) and the cycle (poll answer written -> result fully
//     received) against `gzip -6 | base64` of the same bytes measured in the
//     same run (goal <= 0.5 for both);
//   - a 1 GiB export: peak resident memory (goal < 300 MiB);
//   - 60 s of idle long-polling: resident memory (goal < 8 MiB) and CPU
//     (goal < 0.1 % of a core). Resident memory is shown whole and split
//     into the agent's own pages and the pages of the program and its shared
//     libraries (libcurl's dependencies, OpenSSL), which other processes
//     share and the kernel can drop and reread at will.
// --benchmark_filter=none skips the first part; --idle-seconds N shortens
// the last; --no-gib skips the 1 GiB answer.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "net/http.h"
#include "relay/internal.h"
#include "relay/relay.h"
#include "support/child.h"
#include "support/env.h"
#include "support/fixtures.h"
#include "support/raw_server.h"
#include "support/tally_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr size_t kLarge = 64 << 20;

// ---- Compression ----------------------------------------------------------

// Rows of a ledger export, as tally-sim writes them.
std::string exportXML(size_t n) {
  std::string out = "<ENVELOPE>\r\n <BODY>\r\n  <DATA>\r\n";
  for (int i = 1; out.size() < n; ++i) {
    out += fmt::format(
        "   <LEDGER><NAME>Ledger {:06d}</NAME><PARENT>Sundry Debtors</PARENT><CLOSINGBALANCE>-{}.50"
        "</CLOSINGBALANCE></LEDGER>\r\n",
        i, i * 7 % 100000);
  }
  out.resize(n);
  return out;
}

std::string utf16(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    out += c;
    out += '\0';
  }
  return out;
}

const std::string& answer(bool wide) {
  static const std::string narrow = exportXML(kLarge), doubled = utf16(exportXML(kLarge / 2));
  return wide ? doubled : narrow;
}

// One zlib gzip stream at the default level on one core, then base64.
std::string zlibGzipB64(std::string_view body) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return base::Base64Encode(out);
}

void BM_Gzip(benchmark::State& state, bool packer, bool wide) {
  const std::string& body = answer(wide);
  size_t encoded = 0;
  for (auto _ : state) encoded = (packer ? relay::gzipB64(body) : zlibGzipB64(body)).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["ratio"] = static_cast<double>(body.size()) / static_cast<double>(encoded);
}
BENCHMARK_CAPTURE(BM_Gzip, packer_utf8, true, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Gzip, zlib_utf8, false, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Gzip, packer_utf16, true, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Gzip, zlib_utf16, false, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- The stand-in server ----------------------------------------------------

// Speaks the agent's side of the protocol: any credentials get a token,
// polls are held until a request is queued, results and log batches are
// taken. Each request's dispatch and result are time-stamped. Bodies are
// counted and dropped as they arrive, never held, so that taking a large
// result costs what the loopback costs and nothing of this server's own.
class StandIn {
 public:
  explicit StandIn(std::chrono::milliseconds hold) : hold_(hold) {}
  ~StandIn() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  std::string URL() const { return srv_.URL(""); }

  void Enqueue(const std::string& id, const std::string& body, int64_t deadlineMS = 60000) {
    Json rpc = {{"rpc_id", id},
                {"body_b64", base::Base64Encode(body)},
                {"content_type", "text/xml;charset=utf-8"},
                {"deadline_ms", deadlineMS}};
    std::lock_guard lock(mu_);
    queue_.emplace_back(id, rpc.dump());
    cv_.notify_all();
  }

  // Waits until n polls (in all) arrived.
  bool WaitPolls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return polls_ >= n; });
  }
  // Waits until n results (in all) arrived.
  bool WaitResults(int n, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return results_ >= n; });
  }

  struct Times {
    Clock::time_point dispatched, posted;
    size_t bytes = 0;
  };
  Times TimesOf(const std::string& id) {
    std::lock_guard lock(mu_);
    return times_[id];
  }

 private:
  // The answer's body for one request; a poll waits for a queued request.
  std::string answer(const testsupport::RawRequest& req, size_t bodySize) {
    const std::string& target = req.target;
    if (target == "/backend/tally-agent/token") {
      return R"({"access_token":"bench","token_type":"Bearer","expires_in":3600})";
    }
    if (target == "/backend/tally-agent/logs") return R"({"success":true,"accepted":1})";
    if (target == "/backend/tally-agent/v3/poll") {
      std::unique_lock lock(mu_);
      ++polls_;
      cv_.notify_all();
      cv_.wait_for(lock, hold_, [&] { return stopping_ || !queue_.empty(); });
      std::string rpc = "null";
      if (!stopping_ && !queue_.empty()) {
        auto [id, text] = std::move(queue_.front());
        queue_.pop_front();
        rpc = std::move(text);
        times_[id].dispatched = Clock::now();
      }
      return R"({"rpc":)" + rpc + "}";
    }
    constexpr std::string_view kResult = "/backend/tally-agent/v3/rpc/";
    if (target.starts_with(kResult)) {
      const auto at = Clock::now();
      std::lock_guard lock(mu_);
      Times& t = times_[target.substr(kResult.size())];
      t.posted = at;
      t.bytes = bodySize;
      ++results_;
      cv_.notify_all();
      return R"({"accepted":true,"duplicate":false})";
    }
    return R"({"error":"not found"})";
  }

  void serve(testsupport::RawConn& conn) {
    size_t bodySize = 0;
    while (std::optional<testsupport::RawRequest> req = conn.ReadRequestDroppingBody(bodySize)) {
      const std::string body = answer(*req, bodySize);
      if (!conn.Write(testsupport::HTTPAnswer(200, body, {{"Content-Type", "application/json"}}))) return;
    }
  }

  const std::chrono::milliseconds hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int polls_ = 0, results_ = 0;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::map<std::string, Times> times_;
  // Last: it goes first, joining the connections that use the above.
  testsupport::RawServer srv_{[this](testsupport::RawConn& conn) { serve(conn); }};
};

// ---- The agent process ------------------------------------------------------

struct Usage {
  double rssMiB = 0, hwmMiB = 0, cpuSeconds = 0;
  double anonMiB = 0;  // resident memory of the agent's own (heap, stacks, data)
  double fileMiB = 0;  // resident pages of the executable and the shared libraries
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::string status = base::ReadFile(fmt::format("/proc/{}/status", pid)).value_or("");
  auto kib = [&](const std::string& key) {
    size_t at = status.find(key + ":");
    return at == std::string::npos ? 0.0 : std::stod(status.substr(at + key.size() + 1)) / 1024.0;
  };
  u.rssMiB = kib("VmRSS");
  u.hwmMiB = kib("VmHWM");
  u.anonMiB = kib("RssAnon");
  u.fileMiB = kib("RssFile");
  std::string stat = base::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  // Fields after the command name in parentheses: state is 3rd, utime 14th, stime 15th.
  std::vector<std::string> f;
  for (std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2); !rest.empty();) {
    size_t sp = rest.find(' ');
    f.emplace_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
  }
  if (f.size() > 12) u.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return u;
}

class Agent {
 public:
  Agent(const StandIn& server, int tallyPort) {
    Json cfg = {{"server",
                 {{"base_url", server.URL()},
                  {"client_id", "bench"},
                  {"client_secret_sealed", "plain:bench"},
                  {"proxy", "none"}}},
                {"tally", {{"host", "127.0.0.1"}, {"port", tallyPort}}},
                {"ui", {{"port", testsupport::FreePort()}}}};
    (void)base::WriteFile(dir_ / "config.json", cfg.dump(), 0600);
    testsupport::EnvGuard env("QUILLMERE_TALLY_AGENT_DIR", dir_.Path().c_str());
    testsupport::EnvGuard lock(testsupport::kAgentTestLockEnv, testsupport::AgentTestLock("bench").c_str());
    auto child =
        testsupport::StartChild({QTA_BUILD_DIR "/quillmere-tally-agent", "console"}, dir_ / "stdout", dir_ / "stderr");
    if (child) child_ = std::move(*child);
  }
  bool Started() const { return child_.has_value(); }
  int Pid() const { return child_->Pid(); }

 private:
  testsupport::TempDir dir_;
  std::optional<base::Process> child_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string body1KiB() {
  std::string body = "<ENVELOPE><HEADER><TALLYREQUEST>Export</TALLYREQUEST><ID>Ledgers</ID></HEADER><BODY>";
  body.resize(1024 - 20, ' ');
  return body + "</BODY></ENVELOPE>\r\n";
}

// The median of n runs of fn, in milliseconds.
double medianOf(int n, const std::function<void()>& fn) {
  std::vector<double> runs;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    fn();
    runs.push_back(ms(Clock::now() - start));
  }
  return percentile(runs, 0.5);
}

bool cycle1KiB() {
  std::printf("\n== relay cycle, 1 KiB request and 1 KiB answer, 1000 requests\n");
  auto tally = testsupport::TallySim::Start({"--echo"}, false);
  StandIn server(25s);
  auto agent = std::make_unique<Agent>(server, tally ? tally->Port() : 0);
  if (!tally || !agent->Started() || !server.WaitPolls(1)) return false;
  const std::string body = body1KiB();
  for (int i = 0; i < 50; ++i) server.Enqueue(fmt::format("warm-{}", i), body);
  if (!server.WaitResults(50)) return false;

  const Usage before = usageOf(agent->Pid());
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) server.Enqueue(fmt::format("r-{}", i), body);
  if (!server.WaitResults(1050)) return false;
  const auto took = Clock::now() - start;
  const Usage after = usageOf(agent->Pid());
  agent.reset();
  std::vector<double> cycles;
  for (int i = 0; i < 1000; ++i) {
    auto t = server.TimesOf(fmt::format("r-{}", i));
    cycles.push_back(ms(t.posted - t.dispatched));
  }

  // What the two servers take for one request, asked directly: Tally over a
  // fresh connection (as the agent asks it), the server over a kept one.
  httplib::Client tallyClient("127.0.0.1", tally->Port());
  tallyClient.set_tcp_nodelay(true);
  const double tallyMS = medianOf(200, [&] { (void)tallyClient.Post("/", body, "text/xml;charset=utf-8"); });
  // A stand-in of its own: the agent's last poll may still be held by the other.
  StandIn quiet(25s);
  httplib::Client serverClient(quiet.URL());
  serverClient.set_keep_alive(true);
  serverClient.set_tcp_nodelay(true);
  const std::string result = Json{
      {"outcome", "answered"},
      {"status", 200},
      {"body_gzip_b64", relay::gzipB64(body)},
      {"truncated", false},
      {"elapsed_ms", 1}}.dump();
  int n = 0;
  const double serverMS = medianOf(200, [&] {
    const std::string id = fmt::format("direct-{}", n++);
    quiet.Enqueue(id, body);
    (void)serverClient.Post("/backend/tally-agent/v3/poll", "{}", "application/json");
    (void)serverClient.Post("/backend/tally-agent/v3/rpc/" + id, result, "application/json");
  });

  const double median = percentile(cycles, 0.5);
  std::printf("cycle            median %.3f ms   p99 %.3f ms   (%.0f requests/s)\n", median, percentile(cycles, 0.99),
              1000.0 / std::chrono::duration<double>(took).count());
  std::printf("servers          Tally %.3f ms + Quillmere %.3f ms (median, asked directly)\n", tallyMS, serverMS);
  std::printf("agent's share    %.3f ms per request (cycle less the servers)\n", median - tallyMS - serverMS);
  std::printf("agent CPU        %.3f ms per request\n", (after.cpuSeconds - before.cpuSeconds) * 1000.0 / 1000.0);
  return true;
}

// n bytes that do not compress.
std::string incompressible(size_t n) {
  std::string bytes(n, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// One large answer through a fresh agent: its peak memory, and the cycle
// against `gzip -6 | base64` of the same bytes (the floor, same run).
bool large(const char* what, const std::vector<std::string>& tallyArgs, size_t size, const char* memoryGoal, int runs,
           bool floor) {
  std::printf("\n== %s (%.0f MiB)\n", what, static_cast<double>(size) / (1 << 20));
  auto tally = testsupport::TallySim::Start(tallyArgs, false);
  StandIn server(25s);
  Agent agent(server, tally ? tally->Port() : 0);
  if (!tally || !agent.Started() || !server.WaitPolls(1)) return false;
  const Usage idle = usageOf(agent.Pid());

  std::vector<double> cycles;
  size_t posted = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string id = fmt::format("large-{}", i);
    server.Enqueue(id, "<ENVELOPE/>", 600000);
    if (!server.WaitResults(i + 1, 600s)) return false;
    auto t = server.TimesOf(id);
    cycles.push_back(ms(t.posted - t.dispatched));
    posted = t.bytes;
  }
  const Usage after = usageOf(agent.Pid());
  const double cycle = percentile(cycles, 0.5);
  std::printf("agent memory     peak %.1f MiB (idle %.1f MiB): %.2f x the answer (goal %s)\n", after.hwmMiB,
              idle.rssMiB, after.hwmMiB * (1 << 20) / static_cast<double>(size), memoryGoal);
  std::printf("cycle            median %.0f ms of %d; result body %.1f MiB\n", cycle, runs,
              static_cast<double>(posted) / (1 << 20));
  if (!floor) return true;

  testsupport::TempDir tmp;
  httplib::Client direct("127.0.0.1", tally->Port());
  auto res = direct.Post("/", "<ENVELOPE/>", "text/xml");
  if (!res || res->body.size() != size) return false;
  // What the two servers take, asked directly with the agent's own HTTP
  // client: Tally's answer read whole, and a result of the same size taken
  // by a stand-in of its own.
  auto client = net::NewClient({.keepAlive = false});
  const std::string tallyURL = fmt::format("http://127.0.0.1:{}/", tally->Port());
  const double tallyMS = medianOf(3, [&] {
    (void)client->Do({}, {.method = "POST", .url = tallyURL, .body = "<ENVELOPE/>"},
                     {.bodyLimit = static_cast<int64_t>(size)});
  });
  StandIn quiet(25s);
  const std::string result(posted, 'x');
  const double serverMS = medianOf(3, [&] {
    (void)client->Do({}, {.method = "POST", .url = quiet.URL() + "/backend/tally-agent/v3/rpc/d", .body = result});
  });
  std::printf("servers          Tally %.0f ms + Quillmere %.0f ms (median, asked directly): agent's share %.0f ms\n",
              tallyMS, serverMS, cycle - tallyMS - serverMS);
  (void)base::WriteFile(tmp / "answer.bin", res->body, 0600);
  const base::Command pipeline{.argv = {"sh", "-c", "gzip -6 -c \"$0\" | base64 -w0 > /dev/null", tmp / "answer.bin"}};
  const double shell = medianOf(3, [&] {
    if (auto p = base::Process::Start(pipeline)) p->Wait();
  });
  std::printf("gzip -6 | base64 median %.0f ms of 3 (floor): cycle / floor = %.2f (goal <= 0.5)\n", shell,
              cycle / shell);
  return true;
}

bool largeAnswers(bool gib) {
  testsupport::TempDir tmp;
  const std::string random = tmp / "random.bin";
  (void)base::WriteFile(random, incompressible(kLarge), 0600);
  bool ok = large("a 64 MiB XML-like export (UTF-16LE, as Tally writes by default)",
                  {"--answer-size", std::to_string(kLarge)}, kLarge, "<= 0.5 x", 3, true);
  ok = large("64 MiB that do not compress", {"--answer-file", random}, kLarge, "<= 1.6 x", 3, true) && ok;
  if (gib) {
    // Written here: tally-sim would take longer than its start-up allows to make it.
    const std::string exported = tmp / "export.xml";
    (void)base::WriteFile(exported, exportXML(size_t{1} << 30), 0600);
    ok = large("a 1 GiB export (UTF-8)", {"--answer-file", exported}, size_t{1} << 30, "< 300 MiB", 1, false) && ok;
  }
  return ok;
}

bool idle(int seconds) {
  std::printf("\n== %d s of idle long-polling (polls held 25 s)\n", seconds);
  auto tally = testsupport::TallySim::Start({}, false);
  StandIn server(25s);
  Agent agent(server, tally ? tally->Port() : 0);
  if (!tally || !agent.Started() || !server.WaitPolls(1)) return false;
  std::this_thread::sleep_for(2s);  // settled: logs shipped, first poll held
  const Usage before = usageOf(agent.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage after = usageOf(agent.Pid());
  std::printf("agent memory     resident %.1f MiB (peak %.1f MiB) (goal < 8 MiB)\n", after.rssMiB, after.hwmMiB);
  std::printf("                 of which its own %.1f MiB, library and program pages %.1f MiB\n", after.anonMiB,
              after.fileMiB);
  std::printf("agent CPU        %.4f %% of a core (goal < 0.1 %%)\n",
              100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60;
  bool gib = true;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--idle-seconds" && i + 1 < argc) {
      idleSeconds = std::stoi(argv[++i]);
    } else if (std::string(argv[i]) == "--no-gib") {
      gib = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool ok = cycle1KiB();
  ok = largeAnswers(gib) && ok;
  ok = idle(idleSeconds) && ok;
  if (!ok) std::fprintf(stderr, "relay_bench: a run did not complete\n");
  return ok ? 0 : 1;
}
