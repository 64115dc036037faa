#include "tally/client.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "tally/client_internal.h"

namespace tally {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDefaultHost = "localhost";
constexpr int kDefaultPort = 9000;
constexpr std::chrono::nanoseconds kDefaultTimeout = 180s;
// The raw pass-through gives up on a connection that does not come up in
// this time, whatever the request's deadline: Tally runs on this PC or the
// LAN, and a relayed request that never connected is safe to report as
// not sent.
constexpr std::chrono::nanoseconds kRawConnectTimeout = 10s;

}  // namespace

const char* const kConnectionHint =
    "Check that Tally Prime is running with a company loaded, and that F1 > Settings > Connectivity > "
    "Client/Server configuration has \"TallyPrime acts as\" set to Both, with the port matching the one "
    "configured here. (On Tally ERP 9 the same setting lives under F12 > Advanced Configuration.)";

const char* const kTimeoutHint =
    "Most likely causes, in order:\n"
    "  1. A dialog or prompt is open on the Tally window. Tally will not answer the gateway until someone "
    "dismisses it.\n"
    "  2. The export is genuinely large. Narrow the range or raise the timeout.\n"
    "  3. Another request is still running inside Tally.";

base::Error Error::Make() const {
  std::string text = Hint.empty() ? Msg : Msg + "\n" + Hint;
  return base::Error::WithDetail(*this, std::move(text), Err);
}

std::optional<Kind> KindOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  if (!e) return std::nullopt;
  return e->Kind;
}

std::string HintOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->Hint : std::string();
}

std::string messageOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->Msg : err.Message();
}

bool isConnRefused(const base::Error& err) {
  const net::TransportError* t = base::As<net::TransportError>(err);
  return t != nullptr && t->kind == net::FailureKind::Refused;
}

base::Error checkPort(int64_t port) {
  if (port <= 65535) return {};
  return base::Errorf("invalid Tally port {} (ports run from 1 to 65535)", port);
}

base::Error checkAddress(std::string_view address, std::string_view url) {
  if (base::Result<std::string> host = base::ParseHost(address); !host) {
    return base::Wrap(host.error(), "parse {}", base::Quote(url));
  }
  return {};
}

std::shared_ptr<Client> New(std::string host, int64_t port, tally::Encoding enc, std::chrono::nanoseconds timeout,
                            std::string company) {
  if (host.empty()) host = kDefaultHost;
  if (port <= 0) port = kDefaultPort;
  if (enc.Empty()) enc = kUTF16LE;
  if (timeout <= 0ns) timeout = kDefaultTimeout;
  return std::shared_ptr<Client>(new Client(std::move(host), port, std::move(enc), timeout, std::move(company)));
}

// Tally gets a fresh connection for every request and never sees a proxy.
// The agent's own requests may come back compressed; relayed answers must
// come back exactly as Tally wrote them.
Client::Client(std::string host, int64_t port, tally::Encoding enc, std::chrono::nanoseconds timeout,
               std::string company)
    : host_(std::move(host)),
      port_(port),
      enc_(std::move(enc)),
      timeout_(timeout),
      company_(std::move(company)),
      httpc_(net::NewClient({.keepAlive = false, .acceptGzip = true})),
      rawHTTP_(net::NewClient({.keepAlive = false, .connectTimeout = kRawConnectTimeout})) {}

std::string Client::Address() const {
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

// The figure is the client's own time-out, which the operator configured
// and can change, when that one expired.
base::Error Client::timeoutError(const base::Error& err) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  return Error{Kind::Timeout, fmt::format("Tally at {} did not respond within {}s.", Address(), seconds), kTimeoutHint,
               err}
      .Make();
}

// An earlier deadline of the caller (a relayed request's, a test's) ended
// the wait: the time-out then names the time actually waited, never a
// figure that did not pass.
base::Error Client::waitedError(const base::Error& err, std::chrono::nanoseconds waited) const {
  const Error* e = base::As<Error>(err);
  if (e == nullptr || e->Kind != Kind::Timeout || waited >= timeout_) return err;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  const std::string figure = ms < 1000 ? fmt::format("{}ms", ms) : fmt::format("{}s", ms / 1000);
  return Error{Kind::Timeout, fmt::format("Tally at {} did not respond within {}.", Address(), figure), kTimeoutHint,
               e->Err}
      .Make();
}

base::Error Client::refusedError(const base::Error& err) const {
  return Error{Kind::ConnectionRefused, fmt::format("Could not connect to Tally at {}.", Address()), kConnectionHint,
               err}
      .Make();
}

base::Error Client::classify(const base::Error& err) const {
  if (base::Is(err, base::ErrDeadlineExceeded())) return timeoutError(err);
  // A caller that gave up sees its own cancellation.
  if (base::Is(err, base::ErrCanceled())) return err;
  if (isConnRefused(err)) return refusedError(err);
  if (base::IsTimeout(err)) return timeoutError(err);
  // Tally was reached and answered: blaming the connection would send the
  // operator to the wrong place.
  if (const net::TransportError* t = base::As<net::TransportError>(err);
      t != nullptr && t->kind == net::FailureKind::Malformed) {
    return Error{Kind::Protocol,
                 fmt::format("Tally at {} answered, but its answer could not be read: {}", Address(), err.Message()),
                 "", err}
        .Make();
  }
  return Error{Kind::Network, fmt::format("Could not reach Tally at {}: {}", Address(), err.Message()), kConnectionHint,
               err}
      .Make();
}

}  // namespace tally
