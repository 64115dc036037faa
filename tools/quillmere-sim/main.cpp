// quillmere-sim: a small real HTTP(S) server that stands in for a customer's
// Quillmere server, for tests, benchmarks and the demo.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/flag.h"
#include "cert.h"
#include "common/options.h"
#include "sim.h"

#if defined(__SANITIZE_THREAD__)
// The system's cpp-httplib is not built with the thread sanitizer, which then
// cannot see how its threads hand data over; keep its reports about the
// library's own memory accesses out of the simulator's output.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace {

constexpr std::string_view kProgram = "quillmere-sim";

// Printed with fputs and not as a format string, so its braces stand as they are. The flags in
// parseFlags carry empty help texts, so a new option or default has to be described here.
constexpr const char* kHelp = R"(usage: quillmere-sim --port N [options]

A stand-in for a customer's Quillmere server. It speaks the agent protocol
(token, long poll, results, logs, ping) and an admin API under /sim/ that
needs no token. At start it prints "listening on http://HOST:PORT" (https
with --tls) on one line.

options:
  --port N                port to listen on; 0 picks a free one (default 0)
  --host ADDR             address to bind (default 127.0.0.1)
  --client-id ID          the client id it accepts (default agent-1)
  --client-secret S       the client secret it accepts (default secret-1)
  --token-lifetime SEC    expires_in of issued tokens in seconds, sent as
                          given; 0 or less: tokens never expire here (default 3600)
  --poll-hold DUR         longest time a poll waits for work: 25s, 500ms, 2m,
                          or plain seconds (default 25s)
  --agent-id ID           agent_id in ping answers (default agt_sim)
  --agent-name NAME       agent_name in ping answers (default "Quillmere simulator")
  --min-agent-version V   poll answers carry server {min_agent_version: V,
                          too_old: whether the poll's agent_version is older}
  --token TOKEN           issue this access token every time instead of a new
                          random one (tests that look for it in what the
                          agent writes)
  --no-bodies             keep only the size and CRC-32 of each result's Tally
                          body, not the body itself (long runs)
  --tls                   serve HTTPS with a certificate made at start-up for
                          127.0.0.1 and localhost
  --cert-out FILE         write the certificate authority (PEM) to FILE, for
                          clients to trust; written before the listening line
  --demo SECONDS          queue a Tally company-list export request (UTF-16LE,
                          text/xml;charset=utf-16) every SECONDS seconds
  --verbose               print every token, poll, dispatched request, result
                          and log line to standard output
  --help                  this text

agent endpoints (all but the token need "Authorization: Bearer TOKEN"):
  POST /backend/tally-agent/token     {client_id, client_secret} -> 200
                                      {access_token, token_type, expires_in}, or 401
  POST /backend/tally-agent/v3/poll   held until a request is queued or the
                                      hold ends -> {rpc: {...} or null[, server]}
  POST /backend/tally-agent/v3/rpc/ID a Result -> {accepted: true, duplicate}
  POST /backend/tally-agent/logs      {entries: [...]} -> {success, accepted}
  GET  /backend/tally-agent/ping      -> {success, server_time, agent_id, agent_name}
  A missing, unknown or expired token gets 401 {"error":"invalid or expired token"};
  wrong credentials get 401 {"error":"invalid client credentials"}.

admin API (JSON in and out, no token):
  POST /sim/rpc      queue a request for the agent: {rpc_id?, body_b64 | body
                     (text, sent as UTF-8) | body_utf16 (text, sent as UTF-16LE
                     without BOM; content type defaults to
                     text/xml;charset=utf-16), content_type?, headers?,
                     deadline_ms? (30000), max_response_bytes? (0)}
                     or {raw: ANY} to send ANY as the rpc member verbatim.
                     -> {rpc_id, queued}
  GET  /sim/results  -> {results: [{rpc_id, raw_id, at, result, duplicate,
                     body_size, body_crc32 and body_b64 (the Tally body,
                     decompressed; left out with --no-bodies) | body_error}]}
                     ?rpc_id=ID only that request's results
  GET  /sim/polls    -> {polls: [{at, user_agent, request}]}
  GET  /sim/logs     -> {batches: [{at, entries}]}
                     The three lists take ?wait_ms=N&min=M: wait up to N ms
                     until at least M records (default 1) are there.
  POST /sim/fail     {endpoint: token|poll|result|logs|ping|*, status?, body?
                     (text, or JSON written as JSON), content_type?, headers?,
                     delay_ms?, times? (0 or absent: always), record?,
                     reset?} -> {rules}
                     The first matching rule applies: wait delay_ms, then
                     answer status and body (status 0: answer normally),
                     or with reset true end the connection with a TCP
                     reset instead (after an answer's head: a broken answer).
                     With record true (result and logs only) the request
                     is taken and recorded as usual first, and only the
                     answer is the rule's (204, an empty or a non-JSON 200).
                     {clear: true} drops every rule.
  POST /sim/revoke   forget every issued token -> {revoked}
  POST /sim/config   change any of {client_id, client_secret, token_lifetime,
                     poll_hold_ms, agent_id, agent_name, min_agent_version,
                     token, keep_bodies}
                     -> the configuration (without the secret)
  POST /sim/reset    drop the queue, records, rules, tokens and counts
  GET  /sim/state    -> {queued, counts: {token_requests, tokens_issued,
                     token_rejected, unauthorized, polls, dispatched, results,
                     log_batches, pings, faults}, config}
)";

struct Flags {
  sim::Config cfg;
  std::string host = "127.0.0.1";
  int port = 0;
  bool tls = false;
  std::string certOut;
  // 0 means no demo thread; the flag itself accepts 1 to 86400.
  int demoSeconds = 0;
};

// 25s, 500ms, 2m or plain seconds.
bool parseDuration(std::string_view s, std::chrono::milliseconds& out) {
  // Plain numbers count as seconds. "ms" is tested before "s" because "500ms" also ends in s and
  // would otherwise leave "500m", which is no number. So "25s" gives 25 * 1000 = 25000 ms, "2m"
  // gives 2 * 60000 = 120000 ms and "500ms" gives 500.
  int64_t scale = 1000;
  if (s.ends_with("ms")) {
    scale = 1;
    s.remove_suffix(2);
  } else if (s.ends_with('s')) {
    s.remove_suffix(1);
  } else if (s.ends_with('m')) {
    scale = 60000;
    s.remove_suffix(1);
  }
  base::Result<int64_t> n = base::ParseInt(s);
  // A bad number leaves out untouched, and the bound is far too low for the multiplication below
  // to overflow 64 bits.
  if (!n || *n < 0 || *n > 3600000) return false;
  out = std::chrono::milliseconds(*n * scale);
  return true;
}

// Exits with status 2 on a bad command line.
[[noreturn]] void usageError(std::string_view message) { simtool::UsageError(kProgram, message); }

// Binds each option to a variable and lets simtool::Parse fill them in. The setters hold
// references to f and to the locals here, so these must live until Parse returns. The strings in
// f.cfg pass their present value as default, so their defaults are set in sim::Config.
Flags parseFlags(int argc, char** argv) {
  Flags f;
  int64_t port = 0, demoSeconds = 0;
  bool noBodies = false;
  base::FlagSet fs(std::string{kProgram});
  fs.Func("port", "", simtool::Number(port, 0, 65535));
  fs.StringVar(f.host, "host", f.host, "");
  fs.StringVar(f.cfg.clientID, "client-id", f.cfg.clientID, "");
  fs.StringVar(f.cfg.clientSecret, "client-secret", f.cfg.clientSecret, "");
  fs.Func("token-lifetime", "", simtool::Number(f.cfg.tokenLifetime, -1000000000, 1000000000));
  fs.Func("poll-hold", "", [&](std::string_view v) -> base::Error {
    if (!parseDuration(v, f.cfg.pollHold)) return base::New("not a duration such as 25s, 500ms or 2m");
    return {};
  });
  fs.StringVar(f.cfg.agentID, "agent-id", f.cfg.agentID, "");
  fs.StringVar(f.cfg.agentName, "agent-name", f.cfg.agentName, "");
  fs.StringVar(f.cfg.minAgentVersion, "min-agent-version", f.cfg.minAgentVersion, "");
  fs.StringVar(f.cfg.token, "token", f.cfg.token, "");
  fs.BoolVar(noBodies, "no-bodies", false, "");
  fs.BoolVar(f.tls, "tls", false, "");
  fs.StringVar(f.certOut, "cert-out", "", "");
  fs.Func("demo", "", simtool::Number(demoSeconds, 1, 86400));
  fs.BoolVar(f.cfg.verbose, "verbose", false, "");
  fs.BoolVar(f.cfg.verbose, "v", false, "");
  // Does not return after --help or a bad command line, so the lines below see checked values: 0
  // to 65535 and 0 to 86400 both fit an int.
  simtool::Parse(fs, kHelp, argc, argv);
  f.port = static_cast<int>(port);
  f.demoSeconds = static_cast<int>(demoSeconds);
  if (noBodies) f.cfg.keepBodies = false;
  return f;
}

// Written whole or not at all, so a reader never sees half a certificate.
base::Error writeFile(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces an older file in one step. If the write fails, the target is left as it was.
  std::string tmp = path + ".tmp";
  if (base::Error err = base::WriteFile(tmp, data, 0644)) return err;
  return base::Rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = parseFlags(argc, argv);

  // SIGINT and SIGTERM are taken by a thread of their own, so every other
  // thread (the server's pool included) runs with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A new thread inherits the mask of the one that starts it, so this must come before any thread
  // is started. The waiting thread needs the block as well: sigtimedwait takes a pending signal,
  // and an unblocked one would end the process by default.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection the client has closed could kill the process; now the
  // write just fails with an error.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> srv;
  if (flags.tls) {
    auto tls = sim::MakeTLSMaterial();
    if (!tls) {
      fmt::print(stderr, "quillmere-sim: {}\n", tls.error().Message());
      return 1;
    }
    srv = std::make_unique<httplib::SSLServer>(tls->cert.get(), tls->key.get());
    if (!srv->is_valid()) {
      fmt::print(stderr, "quillmere-sim: the TLS set-up failed\n");
      return 1;
    }
    // Done before the listening line is printed, so a script that waits for that line can read the
    // file at once.
    if (!flags.certOut.empty()) {
      if (base::Error err = writeFile(flags.certOut, tls->caPEM)) {
        fmt::print(stderr, "quillmere-sim: {}\n", err.Message());
        return 1;
      }
    }
  } else {
    srv = std::make_unique<httplib::Server>();
    if (!flags.certOut.empty()) usageError("--cert-out needs --tls");
  }

  sim::Sim sim(flags.cfg);
  sim.Install(*srv);
  // Held polls and keep-alive connections each occupy a thread.
  srv->new_task_queue = [] { return new httplib::ThreadPool(64); };
  srv->set_keep_alive_max_count(1000);
  // 64 << 20 is 67108864 bytes (64 MiB), the largest request body accepted.
  srv->set_payload_max_length(64 << 20);
  // An answer's head and body are separate writes: without this, the second
  // waits for the agent's delayed acknowledgement (some 40 ms) on every
  // exchange over a kept connection.
  srv->set_tcp_nodelay(true);

  // Binding is split from listening so the real port is known and can be printed before
  // listen_after_bind blocks. With port 0 the system picks one and the call returns it; both ways
  // of failing end as a value of 0 or less.
  int port = flags.port;
  if (port == 0) {
    port = srv->bind_to_any_port(flags.host);
  } else if (!srv->bind_to_port(flags.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    fmt::print(stderr, "quillmere-sim: cannot listen on {} port {}\n", flags.host, flags.port);
    return 1;
  }
  fmt::print("listening on {}://{}:{}\n", flags.tls ? "https" : "http", flags.host, port);
  // Output to a pipe or file is buffered in full, so without the flush a parent process waiting
  // for this line might never see it.
  std::fflush(stdout);

  std::atomic<bool> done = false;
  // Waits for a stop signal in slices of 200 ms (200 * 1000 * 1000 ns), looking at done between
  // them. sigtimedwait returns the signal's number, or -1 when the slice runs out. The thread then
  // stops both sides, which makes listen_after_bind return in main.
  std::jthread signals([&] {
    timespec slice{0, 200 * 1000 * 1000};
    while (!done) {
      if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) break;
    }
    // The main thread calls this too, so Stop must bear a second call, perhaps at the same moment.
    sim.Stop();
    srv->stop();
  });
  // Declared after sim and srv, like the signal thread, so both threads are joined before the
  // objects they use are destroyed. Without --demo it stays empty and there is nothing to join.
  std::jthread demo;
  if (flags.demoSeconds > 0) {
    demo = std::jthread([&](const std::stop_token& stop) {
      // The mutex guards no data; the condition variable needs a lock to wait with.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is always false, so wait_for returns false on a timeout and on a stop alike,
      // and the test inside tells them apart. With --demo 5 requests are queued after about 5, 10
      // and 15 seconds, none at the start; the stop request from demo's destructor ends the wait
      // at once.
      while (!cv.wait_for(lock, stop, std::chrono::seconds(flags.demoSeconds), [] { return false; })) {
        if (stop.stop_requested()) break;
        sim.EnqueueDemo();
      }
    });
  }

  bool ok = srv->listen_after_bind();
  // Must be set before main returns: the destructor of signals joins its thread, which would loop
  // forever if listening ended without a signal.
  done = true;
  sim.Stop();
  return ok ? 0 : 1;
}
