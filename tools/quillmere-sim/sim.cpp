/*
 * Plays the server side of a token, poll, result, logs and ping protocol over httplib, with extra
 * /sim routes to drive it and look into it. A request put in the queue through /sim/rpc is handed
 * to the next waiting poll, and the agent's answer comes back on the rpc route, where it is
 * unpacked and stored for /sim/results. Each agent endpoint first lets the fault rules step in,
 * and all but the token endpoint then check the bearer token. The handlers share queue, records,
 * tokens and rules under mu_, and sleep on changed_ until new data, a reset or Stop wakes them.
 */
#include "sim.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/sys.h"
#include "base/text.h"
#include "base/time.h"

namespace sim {

namespace {

using httplib::Request;
using httplib::Response;
using Clock = std::chrono::steady_clock;

// Must match the rpc route in Install, because handleResult cuts this many characters off the
// target to get at the id.
constexpr const char* kResultPrefix = "/backend/tally-agent/v3/rpc/";
// 256 MiB of unpacked data, so that a small packed body cannot grow without bound in memory.
constexpr size_t kMaxGunzipBytes = 256 << 20;

// The demo's request: Tally's list of companies, as the server would send it.
constexpr std::string_view kDemoEnvelope =
    "<ENVELOPE>\n"
    "  <HEADER>\n"
    "    <VERSION>1</VERSION>\n"
    "    <TALLYREQUEST>Export</TALLYREQUEST>\n"
    "    <TYPE>Collection</TYPE>\n"
    "    <ID>List of Companies</ID>\n"
    "  </HEADER>\n"
    "  <BODY>\n"
    "    <DESC>\n"
    "      <STATICVARIABLES>\n"
    "        <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
    "      </STATICVARIABLES>\n"
    "    </DESC>\n"
    "  </BODY>\n"
    "</ENVELOPE>";

std::string nowText() { return base::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::milliseconds>(base::Now())); }

void reply(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void badRequest(Response& res, const std::string& message) { reply(res, 400, Json{{"error", message}}); }

// The request body as a JSON object, or nothing.
std::optional<Json> parseObject(const std::string& body) {
  // The last argument turns parse exceptions off; bad input then gives a discarded value, which
  // the next line turns into nothing.
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// Writes no byte order mark. A rune of 0x10000 or more becomes a surrogate pair: U+1F600 gives v =
// 0xF600, hence the units 0xD83D and 0xDE00, stored low byte first as 3D D8 00 DE.
std::string utf16le(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(d.width));
    auto unit = [&out](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xff));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (d.rune >= 0x10000) {
      uint32_t v = d.rune - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3ff));
    } else {
      unit(d.rune);
    }
  }
  return out;
}

// Inflates in pieces of up to 64 KiB until the gzip trailer has been checked. Anything but a
// complete stream is an error, so a caller never gets partial output. It stops after the first
// gzip member.
base::Result<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip format only, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(base::New("gunzip: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each piece, so the output can pass the limit by one buffer at most before the
    // loop ends; it also overrides a stream that has just finished.
    if (out.size() > kMaxGunzipBytes) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Runs on every way out of the loop, before the error return, so that the inflate state is
  // freed. zs.msg is still usable afterwards, as it points to static text.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(base::Errorf("gunzip: {}", zs.msg ? zs.msg : "truncated data"));
  return out;
}

// Turns "a%2Fb" into "a/b". A percent sign without two hex digits after it is kept as it stands,
// and a plus sign is not turned into a space.
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // The length test comes first so that the hex lookups never read past the end.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// True when version is older than minimum, comparing dotted numbers
// ("0.2.0" < "0.10.1"); a leading "v" and any suffix after a number are ignored.
bool olderThan(std::string_view version, std::string_view minimum) {
  auto parts = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    std::vector<long> out;
    for (std::string_view p : base::Split(v, ".")) {
      long n = 0;
      for (char c : p) {
        if (c < '0' || c > '9') break;
        // The cap keeps a long run of digits from overflowing; all larger numbers compare as
        // equal.
        n = std::min(n * 10 + (c - '0'), 1000000000L);
      }
      out.push_back(n);
    }
    return out;
  };
  std::vector<long> a = parts(version), b = parts(minimum);
  size_t n = std::max(a.size(), b.size());
  // Padding the shorter list with zeros makes "1.2" equal to "1.2.0"; without it the vector
  // comparison would call the shorter one older.
  a.resize(n);
  b.resize(n);
  return a < b;
}

// Typed reads of optional admin fields; an error names the field.
template <class T>
std::optional<std::string> read(const Json& body, const char* key, T& out) {
  auto it = body.find(key);
  // Absent and null both leave out untouched, so the caller's initial value serves as the default.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return fmt::format("{} must be a string", key);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return fmt::format("{} must be true or false", key);
  } else {
    if (!it->is_number_integer()) return fmt::format("{} must be an integer", key);
  }
  out = it->get<T>();
  return std::nullopt;
}

// Falls back when the parameter is absent, does not start with a number or is out of range. Text
// after the number is ignored, so "12x" reads as 12.
int64_t queryInt(const Request& req, const char* key, int64_t fallback) {
  if (!req.has_param(key)) return fallback;
  try {
    return std::stoll(req.get_param_value(key));
  } catch (...) {
    return fallback;
  }
}

// The accepted socket of this process whose peer is at remotePort and whose
// own end is at localPort; -1 when there is none. httplib does not hand the
// socket to handlers, so it is found among the process's descriptors.
int connectionSocket(int localPort, int remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams and the descriptor of this listing itself; "." and ".." convert
    // to 0 and drop out here too.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    // Both calls must succeed, which leaves out files, pipes, listening sockets and others without
    // a connected peer.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    auto port = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return uint16_t{0};
    };
    if (port(self) == localPort && port(peer) == remotePort) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Makes the server end the request's connection with a TCP reset: the
// socket is set to linger for no time, and the answer's body provider fails
// once the head is out, before a byte of the body, so httplib closes the
// connection. The client sees a head and then a reset: a broken answer.
void resetConnection(const Request& req, Response& res) {
  int fd = connectionSocket(req.local_port, req.remote_port);
  // Without a socket the failing body below still breaks the answer, only the linger setting is
  // missing.
  if (fd >= 0) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  res.status = 200;
  // The head promises one byte that the provider refuses to deliver.
  res.set_content_provider(
      1, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
}

}  // namespace

Sim::Sim(Config cfg) : cfg_(std::move(cfg)) {}

// The handlers capture this, so the Sim must outlive the server's use of them. The record lists
// are passed on by reference here without a lock; adminList reads them only once it holds mu_.
void Sim::Install(httplib::Server& srv) {
  srv.Post("/backend/tally-agent/token", [this](const Request& q, Response& r) { handleToken(q, r); });
  srv.Post("/backend/tally-agent/v3/poll", [this](const Request& q, Response& r) { handlePoll(q, r); });
  srv.Post("/backend/tally-agent/v3/rpc/.+", [this](const Request& q, Response& r) { handleResult(q, r); });
  srv.Post("/backend/tally-agent/logs", [this](const Request& q, Response& r) { handleLogs(q, r); });
  srv.Get("/backend/tally-agent/ping", [this](const Request& q, Response& r) { handlePing(q, r); });

  srv.Post("/sim/rpc", [this](const Request& q, Response& r) { adminEnqueue(q, r); });
  srv.Get("/sim/polls", [this](const Request& q, Response& r) {
    adminList(q, r, polls_, "polls", [](const Json&) { return true; });
  });
  srv.Get("/sim/logs", [this](const Request& q, Response& r) {
    adminList(q, r, logBatches_, "batches", [](const Json&) { return true; });
  });
  srv.Get("/sim/results", [this](const Request& q, Response& r) {
    std::string id = q.get_param_value("rpc_id");
    // Without the parameter all results match; an empty rpc_id is still a filter, for results
    // whose id is empty.
    bool any = !q.has_param("rpc_id");
    adminList(q, r, results_, "results", [id, any](const Json& rec) { return any || rec["rpc_id"] == id; });
  });
  srv.Post("/sim/fail", [this](const Request& q, Response& r) { adminFail(q, r); });
  srv.Post("/sim/config", [this](const Request& q, Response& r) { adminConfig(q, r); });
  // Drops the tokens without touching the generation, so a poll that is already waiting goes on
  // and the next request gets a 401.
  srv.Post("/sim/revoke", [this](const Request&, Response& r) {
    std::lock_guard lock(mu_);
    size_t n = tokens_.size();
    tokens_.clear();
    reply(r, 200, Json{{"revoked", n}});
  });
  srv.Post("/sim/reset", [this](const Request&, Response& r) { adminReset(r); });
  srv.Get("/sim/state", [this](const Request&, Response& r) { adminState(r); });

  srv.set_exception_handler([](const Request&, Response& res, const std::exception_ptr&) {
    reply(res, 500, Json{{"error", "internal error in the simulator"}});
  });
}

// Wakes held polls, injected delays and waiting lists so that their handlers can return. The flag
// is set under mu_ because a waiter between its check and its sleep would otherwise miss the
// wakeup. It does not stop the HTTP server.
void Sim::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

// Queues the demo request unless one is still waiting in the queue; once that has been dispatched,
// a further call adds another under a new number.
void Sim::EnqueueDemo() {
  std::lock_guard lock(mu_);
  for (const Json& rpc : queue_) {
    // The object test is needed because a raw entry from adminEnqueue can be any JSON value.
    if (rpc.is_object() && rpc.value("rpc_id", "").starts_with("demo-")) return;
  }
  Json rpc = {{"rpc_id", fmt::format("demo-{}", ++nextID_)},
              {"body_b64", base::Base64Encode(utf16le(kDemoEnvelope))},
              {"content_type", "text/xml;charset=utf-16"},
              {"headers", nullptr},
              {"deadline_ms", 30000},
              {"max_response_bytes", 0}};
  queue_.push_back(std::move(rpc));
  changed_.notify_all();
}

// Uses its own mutex, since handlePoll calls it while holding mu_. It must therefore never take
// mu_ itself, and no code may take mu_ while holding outMu_.
void Sim::print(const std::string& line) {
  if (!cfg_.verbose) return;
  std::lock_guard lock(outMu_);
  fmt::print("{} {}\n", nowText(), line);
  std::fflush(stdout);
}

// Applies the first rule, in the order added, that names the endpoint or "*". Returns true when it
// has answered the request and the caller must stop. A rule marked record is instead handed over
// through after, and the caller does its normal work before sending the rule's answer.
bool Sim::injectFault(const char* endpoint, const Request& req, Response& res, std::optional<Rule>* after) {
  Rule rule;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(rules_.begin(), rules_.end(),
                           [&](const Rule& r) { return r.endpoint == endpoint || r.endpoint == "*"; });
    if (it == rules_.end()) return false;
    // Copied before the erase below can destroy it, and because the delay and the answer run
    // without holding the list.
    rule = *it;
    // A rule with times 2 goes from 2 to 1 on its first use, then to 0 and is removed. A negative
    // count never runs out.
    if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
    counts_["faults"]++;
    generation = generation_;
  }
  if (rule.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so other requests go on meanwhile. A reset or Stop cuts the delay
    // short.
    changed_.wait_for(lock, rule.delay, [&] { return stopping_ || generation_ != generation; });
  }
  // A rule with neither status nor reset only delays; the request is then handled as usual.
  if (rule.status == 0 && !rule.reset) return false;
  if (rule.record && after) {
    *after = std::move(rule);
    return false;
  }
  answer(rule, req, res);
  return true;
}

void Sim::answer(const Rule& rule, const Request& req, Response& res) {
  if (rule.reset) return resetConnection(req, res);
  res.status = rule.status;
  for (const auto& [k, v] : rule.headers) res.set_header(k, v);
  // No body at all (not even an empty one with a type) when the rule has none.
  if (rule.body.empty() && rule.contentType.empty()) return;
  res.set_content(rule.body, rule.contentType);
}

// On failure it has already sent the 401, so the caller just returns. An expired token stays in
// the map but is refused like an unknown one.
bool Sim::authorize(const Request& req, Response& res) {
  std::string header = req.get_header_value("Authorization");
  std::lock_guard lock(mu_);
  if (header.starts_with("Bearer ")) {
    // 7 is the length of "Bearer ".
    auto it = tokens_.find(header.substr(7));
    if (it != tokens_.end() && Clock::now() < it->second) return true;
  }
  counts_["unauthorized"]++;
  reply(res, 401, Json{{"error", "invalid or expired token"}});
  return false;
}

void Sim::handleToken(const Request& req, Response& res) {
  {
    std::lock_guard lock(mu_);
    // Counted ahead of the fault rules, so token requests answered by a fault show up as well.
    counts_["token_requests"]++;
  }
  if (injectFault("token", req, res)) return;
  auto body = parseObject(req.body);
  if (!body) return badRequest(res, "token request is not a JSON object");
  std::string id, secret;
  if (auto bad = read(*body, "client_id", id)) return badRequest(res, *bad);
  if (auto bad = read(*body, "client_secret", secret)) return badRequest(res, *bad);

  std::unique_lock lock(mu_);
  // An empty client_id is refused even if the configured one is empty too.
  if (id.empty() || id != cfg_.clientID || secret != cfg_.clientSecret) {
    counts_["token_rejected"]++;
    lock.unlock();
    print(fmt::format("token refused for client {}", base::Quote(id)));
    return reply(res, 401, Json{{"error", "invalid client credentials"}});
  }
  std::string token = cfg_.token;
  // A configured token is handed out each time; otherwise each request gets 16 random bytes in
  // hex, or a counter value if no random bytes can be had.
  if (token.empty()) {
    auto random = base::RandomBytes(16);
    token = "tok_" + base::HexEncode(random ? *random : std::to_string(++nextID_));
  }
  int64_t lifetime = cfg_.tokenLifetime;
  // A lifetime of 0 or less means no expiry, stored as the latest possible time. Issuing the same
  // configured token again replaces its expiry.
  tokens_[token] = lifetime > 0 ? Clock::now() + std::chrono::seconds(lifetime) : Clock::time_point::max();
  counts_["tokens_issued"]++;
  lock.unlock();
  print(fmt::format("token issued for client {}", base::Quote(id)));
  reply(res, 200, Json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", lifetime}});
}

// A long poll: records the request, then holds it for up to pollHold until something is queued. On
// timeout, reset or Stop the answer carries a null rpc.
void Sim::handlePoll(const Request& req, Response& res) {
  if (injectFault("poll", req, res) || !authorize(req, res)) return;
  auto body = parseObject(req.body);
  if (!body) return badRequest(res, "poll request is not a JSON object");

  std::unique_lock lock(mu_);
  counts_["polls"]++;
  polls_.push_back(Json{{"at", nowText()}, {"user_agent", req.get_header_value("User-Agent")}, {"request", *body}});
  // Wakes those waiting in /sim/polls, as the poll is visible before its hold begins.
  changed_.notify_all();
  print("poll " + body->dump());

  // Taken under the same lock as the record above. If a reset happens during the hold, this poll
  // returns empty and leaves anything queued since then to a later poll.
  uint64_t generation = generation_;
  changed_.wait_for(lock, cfg_.pollHold, [&] { return stopping_ || generation_ != generation || !queue_.empty(); });
  Json answer = {{"rpc", nullptr}};
  if (!stopping_ && generation_ == generation && !queue_.empty()) {
    answer["rpc"] = std::move(queue_.front());
    // Removed before the answer is sent, so one entry goes to one poll only and is not queued
    // again if the connection breaks.
    queue_.pop_front();
    counts_["dispatched"]++;
  }
  if (!cfg_.minAgentVersion.empty()) {
    auto v = body->find("agent_version");
    // A missing or non-string version becomes empty text, which compares as zeros and so is too
    // old for any minimum with a number above 0.
    std::string version = v != body->end() && v->is_string() ? v->get<std::string>() : "";
    answer["server"] = {{"min_agent_version", cfg_.minAgentVersion},
                        {"too_old", olderThan(version, cfg_.minAgentVersion)}};
  }
  lock.unlock();
  if (!answer["rpc"].is_null()) print("dispatched " + answer["rpc"].dump());
  reply(res, 200, answer);
}

// Stores the result with its unpacked body's size and checksum, then answers. Trouble in the
// packed body is noted in body_error and the result is still accepted.
void Sim::handleResult(const Request& req, Response& res) {
  std::optional<Rule> after;
  if (injectFault("result", req, res, &after) || !authorize(req, res)) return;
  // The raw target is used to keep the id as the agent escaped it, for raw_id; the decoded form
  // goes into rpc_id.
  std::string_view raw = req.target;
  raw.remove_prefix(std::min(raw.size(), std::string_view(kResultPrefix).size()));
  // Cuts off a query string; with no question mark find gives npos and the whole text stays.
  raw = raw.substr(0, raw.find('?'));
  auto body = parseObject(req.body);
  if (!body) return badRequest(res, "result is not a JSON object");

  bool keepBodies = true;
  {
    std::lock_guard lock(mu_);
    keepBodies = cfg_.keepBodies;
  }
  Json rec = {{"rpc_id", percentDecode(raw)}, {"raw_id", std::string(raw)}, {"at", nowText()}, {"result", *body}};
  auto gz = body->find("body_gzip_b64");
  if (gz != body->end() && gz->is_string()) {
    auto packed = base::Base64Decode(gz->get<std::string>());
    if (!packed) {
      rec["body_error"] = packed.error().Message();
    } else if (auto plain = gunzip(*packed); !plain) {
      rec["body_error"] = plain.error().Message();
    } else {
      rec["body_size"] = plain->size();
      rec["body_crc32"] =
          crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(plain->data()), static_cast<uInt>(plain->size()));
      if (keepBodies) rec["body_b64"] = base::Base64Encode(*plain);
    }
  }
  std::unique_lock lock(mu_);
  // Counts by decoded id, so "a%2Db" and "a-b" are the same result. The old count is compared: 0
  // the first time, 1 or more for a repeat. Repeats are stored as well, with the flag set.
  bool duplicate = seenResults_[rec["rpc_id"].get<std::string>()]++ > 0;
  rec["duplicate"] = duplicate;
  counts_["results"]++;
  results_.push_back(rec);
  changed_.notify_all();
  lock.unlock();
  Json brief = *body;
  // Only the printed copy is shortened; the stored record keeps the packed body.
  if (brief.contains("body_gzip_b64")) brief["body_gzip_b64"] = "...";
  print(fmt::format("result {} {}", base::Quote(rec["rpc_id"].get<std::string>()), brief.dump()));
  // The result is already stored here, so the agent sees a failure for something the server has
  // taken, and a retry shows up as a duplicate.
  if (after) return answer(*after, req, res);
  reply(res, 200, Json{{"accepted", true}, {"duplicate", duplicate}});
}

// Stores the batch as one record, and only then sends the answer of a record rule, as handleResult
// does.
void Sim::handleLogs(const Request& req, Response& res) {
  std::optional<Rule> after;
  if (injectFault("logs", req, res, &after) || !authorize(req, res)) return;
  auto body = parseObject(req.body);
  if (!body || !body->contains("entries") || !(*body)["entries"].is_array()) {
    return badRequest(res, "logs request needs an entries list");
  }
  const Json& entries = (*body)["entries"];
  {
    std::lock_guard lock(mu_);
    counts_["log_batches"]++;
    logBatches_.push_back(Json{{"at", nowText()}, {"entries", entries}});
    changed_.notify_all();
  }
  for (const Json& e : entries) print("log " + e.dump());
  if (after) return answer(*after, req, res);
  reply(res, 200, Json{{"success", true}, {"accepted", entries.size()}});
}

void Sim::handlePing(const Request& req, Response& res) {
  if (injectFault("ping", req, res) || !authorize(req, res)) return;
  std::lock_guard lock(mu_);
  counts_["pings"]++;
  reply(res, 200,
        Json{{"success", true},
             {"server_time", base::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(base::Now()))},
             {"agent_id", cfg_.agentID},
             {"agent_name", cfg_.agentName}});
}

// Queues either the "raw" value untouched or an rpc built from typed fields with defaults. The
// reply gives the id, which is empty for a raw value without a string rpc_id, and the queue
// length.
void Sim::adminEnqueue(const Request& req, Response& res) {
  auto body = parseObject(req.body);
  if (!body) return badRequest(res, "POST /sim/rpc needs a JSON object");
  Json rpc;
  std::string id;
  if (body->contains("raw")) {
    // Sent exactly as given, for answers a well-behaved server never sends.
    rpc = (*body)["raw"];
    if (rpc.is_object() && rpc.contains("rpc_id") && rpc["rpc_id"].is_string()) id = rpc["rpc_id"];
  } else {
    std::string bodyB64, text, text16, contentType;
    int64_t deadline = 30000, maxBytes = 0;
    // All fields are read before the loop looks at the outcomes, so the first error in this order
    // is the one reported, and nothing has been queued by then.
    for (auto bad : {read(*body, "rpc_id", id), read(*body, "body_b64", bodyB64), read(*body, "body", text),
                     read(*body, "body_utf16", text16), read(*body, "content_type", contentType),
                     read(*body, "deadline_ms", deadline), read(*body, "max_response_bytes", maxBytes)}) {
      if (bad) return badRequest(res, *bad);
    }
    Json headers = body->value("headers", Json(nullptr));
    if (!headers.is_null() && !headers.is_object()) return badRequest(res, "headers must be an object");
    // body_b64 wins over body, and body over body_utf16; with none of them the body is empty.
    if (!body->contains("body_b64")) bodyB64 = base::Base64Encode(body->contains("body") ? text : utf16le(text16));
    if (!body->contains("content_type") && body->contains("body_utf16")) contentType = "text/xml;charset=utf-16";
    // This guard ends with the block, before mu_ is taken again below.
    std::lock_guard lock(mu_);
    if (id.empty()) id = fmt::format("rpc-{}", ++nextID_);
    rpc = {{"rpc_id", id},       {"body_b64", bodyB64},     {"content_type", contentType},
           {"headers", headers}, {"deadline_ms", deadline}, {"max_response_bytes", maxBytes}};
  }
  std::lock_guard lock(mu_);
  queue_.push_back(rpc);
  changed_.notify_all();
  reply(res, 200, Json{{"rpc_id", id}, {"queued", queue_.size()}});
}

// Sends the matching records, if asked after waiting for at least min of them. When the wait runs
// out it answers with what there is, so the caller must check the count.
void Sim::adminList(const Request& req, Response& res, const std::vector<Json>& records, const char* key,
                    const std::function<bool(const Json&)>& match) {
  auto wait = std::chrono::milliseconds(std::clamp<int64_t>(queryInt(req, "wait_ms", 0), 0, 600000));
  // A wait without min means at least one record; without a wait the default is 0. Negative values
  // count as 0.
  size_t min = static_cast<size_t>(std::max<int64_t>(queryInt(req, "min", wait.count() > 0 ? 1 : 0), 0));
  std::unique_lock lock(mu_);
  auto matching = [&] {
    Json out = Json::array();
    for (const Json& rec : records) {
      if (match(rec)) out.push_back(rec);
    }
    return out;
  };
  // The predicate filters the whole list anew on each wakeup, since a reset may have emptied it
  // meanwhile.
  changed_.wait_for(lock, wait, [&] { return stopping_ || matching().size() >= min; });
  reply(res, 200, Json{{key, matching()}});
}

// Adds one fault rule behind the existing ones, or drops all of them when clear is true, in which
// case the other fields are ignored.
void Sim::adminFail(const Request& req, Response& res) {
  auto body = parseObject(req.body);
  if (!body) return badRequest(res, "POST /sim/fail needs a JSON object");
  bool clear = false;
  if (auto bad = read(*body, "clear", clear)) return badRequest(res, *bad);
  if (clear) {
    std::lock_guard lock(mu_);
    rules_.clear();
    return reply(res, 200, Json{{"rules", 0}});
  }
  Rule rule;
  int64_t status = 0, delay = 0, times = 0;
  for (auto bad : {read(*body, "endpoint", rule.endpoint), read(*body, "status", status),
                   read(*body, "content_type", rule.contentType), read(*body, "delay_ms", delay),
                   read(*body, "times", times), read(*body, "record", rule.record), read(*body, "reset", rule.reset)}) {
    if (bad) return badRequest(res, *bad);
  }
  // Only these two handlers pass injectFault a place for the rule, so "*" is refused here too.
  if (rule.record && rule.endpoint != "result" && rule.endpoint != "logs") {
    return badRequest(res, "record goes with the result and logs endpoints");
  }
  static const char* const kEndpoints[] = {"token", "poll", "result", "logs", "ping", "*"};
  if (std::find(std::begin(kEndpoints), std::end(kEndpoints), rule.endpoint) == std::end(kEndpoints)) {
    return badRequest(res, "endpoint must be token, poll, result, logs, ping or *");
  }
  // 0 stands for no status, for rules that only delay or reset.
  if (status != 0 && (status < 100 || status > 999)) return badRequest(res, "status must be 100 to 999");
  auto b = body->find("body");
  if (b != body->end() && !b->is_null()) {
    // A string is sent as it is; any other JSON value is sent as its text.
    rule.body = b->is_string() ? b->get<std::string>() : b->dump();
    if (rule.contentType.empty()) rule.contentType = b->is_string() ? "text/plain; charset=utf-8" : "application/json";
  }
  // An empty content type together with an empty body makes answer send no body at all, which is
  // left to 204 here; other statuses get an empty text body.
  if (rule.contentType.empty() && status != 204) rule.contentType = "text/plain; charset=utf-8";
  auto h = body->find("headers");
  if (h != body->end() && h->is_object()) {
    for (const auto& [k, v] : h->items()) {
      if (v.is_string()) rule.headers.emplace(k, v.get<std::string>());
    }
  }
  rule.status = static_cast<int>(status);
  rule.delay = std::chrono::milliseconds(std::clamp<int64_t>(delay, 0, 3600000));
  // Absent, 0 or negative times gives -1, which injectFault never counts down.
  rule.remaining = times > 0 ? static_cast<int>(std::min<int64_t>(times, 1 << 30)) : -1;
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
  reply(res, 200, Json{{"rules", rules_.size()}});
}

// Changes only the fields given. They are read into a copy, so one bad field leaves the whole
// configuration as it was. Tokens already issued keep their validity and expiry.
void Sim::adminConfig(const Request& req, Response& res) {
  auto body = parseObject(req.body);
  if (!body) return badRequest(res, "POST /sim/config needs a JSON object");
  Config next;
  {
    std::lock_guard lock(mu_);
    next = cfg_;
  }
  int64_t holdMS = next.pollHold.count();
  for (auto bad : {read(*body, "client_id", next.clientID), read(*body, "client_secret", next.clientSecret),
                   read(*body, "token_lifetime", next.tokenLifetime), read(*body, "poll_hold_ms", holdMS),
                   read(*body, "agent_id", next.agentID), read(*body, "agent_name", next.agentName),
                   read(*body, "min_agent_version", next.minAgentVersion), read(*body, "token", next.token),
                   read(*body, "keep_bodies", next.keepBodies)}) {
    if (bad) return badRequest(res, *bad);
  }
  // At most 600000 ms, ten minutes; a poll already held keeps the time it started with.
  next.pollHold = std::chrono::milliseconds(std::clamp<int64_t>(holdMS, 0, 600000));
  std::lock_guard lock(mu_);
  cfg_ = next;
  reply(res, 200, configView());
}

// Empties queue, records, tokens, rules and counts, but keeps the configuration and nextID_, so
// generated ids are not used twice across a reset.
void Sim::adminReset(Response& res) {
  std::lock_guard lock(mu_);
  tokens_.clear();
  queue_.clear();
  polls_.clear();
  results_.clear();
  logBatches_.clear();
  seenResults_.clear();
  rules_.clear();
  counts_.clear();
  // Tells held polls and injected delays that they belong to the time before the reset; the notify
  // alone would let them go back to sleep.
  generation_++;
  changed_.notify_all();
  reply(res, 200, Json{{"ok", true}});
}

void Sim::adminState(Response& res) {
  std::lock_guard lock(mu_);
  Json counts = Json::object();
  for (const char* key : {"token_requests", "tokens_issued", "token_rejected", "unauthorized", "polls", "dispatched",
                          "results", "log_batches", "pings", "faults"}) {
    // Indexing creates a missing counter as 0, so each listed key appears even right after a
    // reset.
    counts[key] = counts_[key];
  }
  reply(res, 200, Json{{"queued", queue_.size()}, {"counts", counts}, {"config", configView()}});
}

// Reads cfg_ without locking, so callers hold mu_. For the client secret and the token it shows
// only whether they are set.
Json Sim::configView() const {
  return Json{{"client_id", cfg_.clientID},
              {"has_client_secret", !cfg_.clientSecret.empty()},
              {"token_lifetime", cfg_.tokenLifetime},
              {"poll_hold_ms", cfg_.pollHold.count()},
              {"agent_id", cfg_.agentID},
              {"agent_name", cfg_.agentName},
              {"min_agent_version", cfg_.minAgentVersion},
              {"has_token", !cfg_.token.empty()},
              {"keep_bodies", cfg_.keepBodies}};
}

}  // namespace sim
