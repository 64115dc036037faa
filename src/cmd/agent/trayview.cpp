/*
 * Condenses the service's state, the owner of the settings port and the agent's own status answer
 * into the state word, text and Start flag that a tray shows. ServiceView::view gathers these
 * facts afresh on each call and hands them to trayView, which decides without any I/O of its own.
 * The resulting state word then goes through iconFor to an icon name and through iconBytes to the
 * embedded image. The port is fixed when a ServiceView is built, so the owner check and the status
 * request concern the same listener.
 */
#include "trayview.h"

#include <fmt/format.h>

#include "base/json.h"
#include "config/paths.h"
#include "config/store.h"
#include "embed/icons.h"
#include "relay/status.h"
#include "service.h"

namespace cmd {

using namespace std::chrono_literals;

namespace {

std::string word(relay::State state) { return std::string(relay::StateText(state)); }

// Compares texts because the delivery arrives as a word in JSON; a word outside these three, even
// one unknown here, counts as not delivered.
bool delivered(std::string_view delivery) {
  using relay::Delivery;
  for (Delivery d : {Delivery::Delivering, Delivery::Delivered, Delivery::Settled}) {
    if (delivery == relay::DeliveryText(d)) return true;
  }
  return false;
}

}  // namespace

// The first matching check wins, so the order matters: status is read only for a running service
// whose port is not known to be another program's. An Unknown owner passes, since the listener
// cannot always be identified. Only the stopped case offers Start.
TrayView trayView(bool installed, bool running, PortOwner owner, int64_t port, const base::Result<RelayState>& status) {
  using relay::State;
  if (!installed) return {word(State::Degraded), "Not installed \u2014 run the Quillmere Tally Agent installer", false};
  if (!running) return {word(State::Degraded), "The agent service is stopped", true};
  if (owner == PortOwner::Other) {
    return {word(State::Degraded),
            fmt::format("Another program holds port {}: the agent's settings page cannot open there", port), false,
            false};
  }
  if (!status) return {word(State::Connecting), "The agent service is starting\u2026", false};
  std::string state = status->state;
  // Connected, but the last result never reached the server (or it never
  // said it took it): not the all-clear. The summary says which request.
  // The same when Tally does not answer.
  if (state == word(State::Idle) &&
      (!status->tallyDown.empty() || (!status->delivery.empty() && !delivered(status->delivery)))) {
    // Only Idle is lowered; for example, idle with an empty tallyDown and an empty delivery stays
    // idle, as nothing has been sent that could have failed.
    state = word(State::Degraded);
  }
  return {state, status->summary.empty() ? status->state : status->summary, false};
}

// Icon names are not state words: State::Idle shows "ok", while the "idle" icon stands for a state
// that cannot be parsed.
std::string_view iconFor(std::string_view state) {
  const std::optional<relay::State> known = relay::ParseState(state);
  if (!known) return "idle";  // a word this tray does not know
  switch (*known) {
    case relay::State::Idle:
      return "ok";
    case relay::State::Syncing:
    case relay::State::Connecting:
    case relay::State::Unconfigured:
      return "busy";
    case relay::State::Degraded:
      return "bad";
  }
  return "idle";
}

std::optional<std::string_view> iconBytes(std::string_view name) {
  // The built-in set is the icons/ folder.
  return embedded::icons().Read(std::string(name) + ".ico");
}

// A configuration that cannot be loaded falls back to port 9765, so the tray can still start.
int64_t uiPort() {
  auto store = config::NewStore(config::ConfigPath());
  if (store->Load()) return 9765;
  return store->Get().UI.Port;
}

// Loopback only, so no proxy, and a fresh connection for each call.
ServiceView::ServiceView(int64_t port)
    : port_(port), baseURL_(fmt::format("http://127.0.0.1:{}", port)), httpc_(net::NewClient({.keepAlive = false})) {}

// Compares process ids: listener 4120 and service 4120 give Service, while a service with another
// id, or none, gives Other. Without an identified listener the answer is Unknown, not Other.
PortOwner ServiceView::owner() {
  const std::optional<int64_t> listener = listenerProcess(port_);
  if (!listener) return PortOwner::Unknown;
  Program prog;  // never started
  Service svc(serviceConfig(), prog);
  const std::optional<int64_t> service = svc.ProcessID();
  return service && *service == *listener ? PortOwner::Service : PortOwner::Other;
}

// Blocks the caller for up to about 3 seconds if the agent hangs. A transport error, a code other
// than 200 and unreadable JSON all come back as errors, which trayView shows as starting.
base::Result<RelayState> ServiceView::status() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto resp = httpc_->Do(ctx, {.method = "GET", .url = baseURL_ + "/api/status"});
  cancel();
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return std::unexpected(base::Errorf("HTTP {}", resp->status));
  auto body = base::json::ParseFirst(resp->body);
  if (!body) return std::unexpected(body.error());
  // Of the answer only the relay's state, summary and last delivery matter
  // here.
  RelayState rs;
  base::Error err = base::json::DecodeObject(
      *body, "", {{"status", [&rs](const base::json::Value& v, const std::string& path) {
                     return base::json::DecodeObject(
                         v, path,
                         {{"state", base::json::Into(rs.state)},
                          {"summary", base::json::Into(rs.summary)},
                          {"tally_down_since", base::json::Into(rs.tallyDown)},
                          {"last_rpc", [&rs](const base::json::Value& rpc, const std::string& at) {
                             return base::json::DecodeObject(rpc, at, {{"delivery", base::json::Into(rs.delivery)}});
                           }}});
                   }}});
  if (err) return std::unexpected(err);
  return rs;
}

TrayView ServiceView::view() {
  Program prog;  // never started
  Service svc(serviceConfig(), prog);
  auto st = svc.Status();
  // A failed query counts as not installed, just like Unknown; testing st first also keeps the
  // dereferences here and below valid.
  const bool installed = st && *st != ServiceStatus::Unknown;
  const bool running = installed && *st == ServiceStatus::Running;
  // The port's owner matters only while the service runs; otherwise there is no service process to
  // compare with.
  const PortOwner own = running ? owner() : PortOwner::Unknown;
  // Another program's answer is never read as the agent's.
  const base::Result<RelayState> rs =
      own == PortOwner::Other ? std::unexpected(base::New("another program holds the settings port")) : status();
  return trayView(installed, running, own, port_, rs);
}

}  // namespace cmd
