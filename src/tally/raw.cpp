// The raw pass-through: one relayed request carried to Tally unchanged, and
// an honest account of whether Tally can have seen it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <set>

#include "base/enum_text.h"
#include "net/http.h"
#include "tally/client.h"
#include "tally/client_internal.h"

namespace tally {

namespace {

// A byte of an HTTP token: what a header name may hold.
bool isTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Headers that frame the request or belong to one hop; the client writes its
// own. Accept-Encoding is among them so that Tally is never asked to
// compress: the relay posts the answer's bytes exactly as Tally wrote them.
const std::set<std::string, std::less<>>& hopByHopHeaders() {
  static const std::set<std::string, std::less<>> names{
      "Host", "Content-Length", "Content-Type", "Connection",      "Transfer-Encoding",
      "Te",   "Upgrade",        "Expect",       "Accept-Encoding", "Keep-Alive",
  };
  return names;
}

constexpr base::EnumText<Outcome, 3> kOutcomeTexts{{{
    {Outcome::Answered, "answered"},
    {Outcome::NotSent, "not_sent"},
    {Outcome::Unknown, "unknown"},
}}};

RawResult failed(Outcome outcome, base::Error err) {
  RawResult r;
  r.Outcome = outcome;
  r.Err = std::move(err);
  return r;
}

}  // namespace

std::string_view OutcomeText(Outcome outcome) { return kOutcomeTexts.Text(outcome); }

std::optional<Outcome> ParseOutcome(std::string_view text) { return kOutcomeTexts.Parse(text); }

std::string canonicalHeaderKey(std::string_view name) {
  if (!std::ranges::all_of(name, [](unsigned char c) { return isTokenByte(c); })) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool dropHeader(std::string_view name) {
  const std::string key = canonicalHeaderKey(name);
  return hopByHopHeaders().contains(key) || key.starts_with("Proxy-");
}

RawResult Client::Do(const base::Context& ctx, const RawRequest& req) {
  const auto start = base::Clock::now();
  RawResult result;
  // The relay always passes its own deadline; anyone else is bounded by the
  // client's time-out, the wait for the slot included.
  if (ctx.Deadline()) {
    result = sendRaw(ctx, req);
  } else {
    auto [bounded, cancel] = base::WithTimeout(ctx, timeout_);
    result = sendRaw(bounded, req);
    cancel();
  }
  result.Elapsed = base::Clock::now() - start;
  if (result.Err) result.Err = waitedError(result.Err, result.Elapsed);
  return result;
}

RawResult Client::sendRaw(const base::Context& ctx, const RawRequest& req) {
  // The work Quillmere asked for comes before any test of the agent's own.
  giveWay();
  if (base::Error err = acquire(ctx)) {
    return failed(Outcome::NotSent, base::Wrap(err, "another Tally request was still running"));
  }
  base::SlotGuard slot(sem_);
  // Nothing thrown leaves Do: memory running out is one more failure, and
  // whether Tally can have seen the request is known all the same.
  std::atomic<bool> connected{false};
  try {
    return exchangeRaw(ctx, req, connected);
  } catch (...) {
    return failed(connected.load() ? Outcome::Unknown : Outcome::NotSent, classify(base::CurrentException()));
  }
}

RawResult Client::exchangeRaw(const base::Context& ctx, const RawRequest& req, std::atomic<bool>& connected) {
  const std::string target = url();
  if (base::Error err = checkPort(port_)) return failed(Outcome::NotSent, err);
  if (base::Error err = checkAddress(Address(), target)) {
    return failed(Outcome::NotSent, base::Wrap(err, "could not build the request"));
  }
  net::Request hreq{.method = "POST", .url = target, .body = req.Body};
  for (const auto& [name, value] : req.Headers) {
    if (dropHeader(name)) continue;
    std::string key = canonicalHeaderKey(name);
    auto same = std::ranges::find(hreq.headers, key, &std::pair<std::string, std::string>::first);
    if (same != hreq.headers.end()) {
      same->second = value;
    } else {
      hreq.headers.emplace_back(std::move(key), value);
    }
  }
  if (!req.ContentType.empty()) hreq.headers.emplace_back("Content-Type", req.ContentType);
  // The length is declared by the HTTP client for every POST.

  // One byte past the limit tells an answer of exactly the limit from a
  // longer one without reading the rest.
  const int64_t max = req.MaxResponseBytes;
  const int64_t limit = max <= 0 ? -1 : (max < std::numeric_limits<int64_t>::max() ? max + 1 : -1);
  net::DoOptions opts{.bodyLimit = limit, .onConnected = [&connected] { connected.store(true); }, .sink = req.Sink};

  base::Result<net::Response> resp = rawHTTP_->Do(ctx, hreq, opts);
  if (!resp) {
    // Once a connection existed Tally may have received the request and
    // even acted on it; before that it certainly did not.
    const auto* detail = base::As<net::TransportError>(resp.error());
    const bool reached = connected.load() || (detail && detail->connected);
    return failed(reached ? Outcome::Unknown : Outcome::NotSent, classify(resp.error()));
  }

  RawResult r;
  r.Outcome = Outcome::Answered;
  r.Status = resp->status;
  r.ContentType = net::HeaderValue(resp->headers, "Content-Type");
  if (max > 0 && resp->bodyLength > max) {
    r.Truncated = true;  // nothing of an answer that does not fit is passed on
  } else {
    r.Body = std::move(resp->body);
  }
  return r;
}

}  // namespace tally
