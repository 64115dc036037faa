#include "relay/relay.h"

#include <fmt/format.h>

#include "base/sys.h"
#include "base/text.h"
#include "logging/log.h"
#include "tally/encoding.h"

namespace relay {

using namespace std::chrono_literals;

namespace {

base::Duration orDefault(base::Duration d, base::Duration def) { return d > base::Duration::zero() ? d : def; }

std::string hostnameOr(std::string given) {
  if (!given.empty()) return given;
  std::string name = base::Hostname();
  return name.empty() ? "unknown-host" : name;
}

std::string instanceIDOr(std::string given) {
  if (!given.empty()) return given;
  // Without the system's random source (which does not happen in practice)
  // the id still tells runs apart by the time they started.
  auto bytes = base::RandomBytes(12);
  if (bytes) return base::HexEncode(*bytes);
  return fmt::format("{:024x}", static_cast<uint64_t>(base::Now().time_since_epoch().count()));
}

base::Context systemTimer(base::Duration d) { return base::WithTimeout(base::Context::Background(), d).first; }

}  // namespace

Relay::Relay(std::shared_ptr<config::Store> store, std::string version, std::shared_ptr<logging::Ring> ring, Options o)
    : store_(std::move(store)),
      version_(std::move(version)),
      ring_(std::move(ring)),
      hostname_(hostnameOr(std::move(o.Hostname))),
      instanceID_(instanceIDOr(std::move(o.InstanceID))),
      pollTimeout_(orDefault(o.PollTimeout, 40s)),
      longBackoff_(orDefault(o.LongBackoff, 5min)),
      stopBudget_(orDefault(o.StopBudget, 2s)),
      resultBudget_(orDefault(o.ResultBudget, 30s)),
      waitSlice_(orDefault(o.WaitSlice, 15s)),
      authBackoff_(o.AuthBackoff.empty() ? std::vector<base::Duration>{15s, 30s, 1min, 2min, 5min}
                                         : std::move(o.AuthBackoff)),
      now_(o.Now ? std::move(o.Now) : ClockFunc(base::Now)),
      after_(o.After ? std::move(o.After) : TimerFunc(systemTimer)),
      status_(relay::Status{.State = State::Unconfigured, .Version = version_, .InstanceID = instanceID_}),
      bo_(newBackoff(orDefault(o.BackoffBase, 1s), orDefault(o.BackoffMax, 60s))) {}

std::shared_ptr<Relay> Relay::New(std::shared_ptr<config::Store> store, std::string version,
                                  std::shared_ptr<logging::Ring> ring, Options options) {
  std::shared_ptr<Relay> r(new Relay(std::move(store), std::move(version), std::move(ring), std::move(options)));
  r->refreshStatusFromConfig();
  return r;
}

void Relay::refreshStatusFromConfig() {
  const config::Config cfg = store_->Get();
  const bool valid = !cfg.Validate();
  bool changed = false;
  {
    std::lock_guard lock(settingsMu_);
    std::string seen = base::json::Encode(cfg);
    changed = seen != settingsSeen_;
    if (changed) settingsSeen_ = std::move(seen);
  }
  const base::Time now = now_();
  status_.Update([&](relay::Status& s) {
    if (changed) {
      // Changed settings may name other credentials, not accepted yet; and
      // what the status says of the server and of Tally is of the old ones.
      s.SignedInAt.reset();
      s.SettingsChangedAt = now;
      s.TallyDownSince.reset();
    }
    if (!valid) {
      s.State = State::Unconfigured;
    } else if (s.State == State::Unconfigured) {
      s.State = State::Connecting;
    }
  });
}

void Relay::TallyChecked(const std::shared_ptr<tally::Client>& client, const tally::Health& health) {
  if (client != TallyClient()) return;  // a look at the old Tally says nothing of the new one
  const base::Time now = now_();
  // Companies are absent exactly when the check got no answer from Tally.
  status_.Update([&](relay::Status& s) { NoteTally(s, health.Companies.has_value(), now); });
}

void Relay::RefreshConfig() {
  refreshStatusFromConfig();
  Wake();
}

Clients Relay::clients(const config::Config& cfg) {
  std::lock_guard lock(clientsMu_);
  // The secret saved together with this very address: read from the same
  // copy of the settings, never beside it, or a save in between could pair
  // the new address with the old secret.
  std::string secret;
  if (auto opened = store_->ClientSecretOf(cfg)) {
    secret = std::move(*opened);
  } else {
    logging::Error("could not read the stored client secret", {{"error", opened.error()}});
  }
  // The secret enters only through its digest.
  std::string fingerprint = quillmere::Fingerprint(cfg.Server.BaseURL, cfg.Server.ClientID, secret) +
                            fmt::format("|{}|{}|{}|{}|{}|{}", cfg.Server.Proxy, cfg.Tally.Host, cfg.Tally.Port,
                                        cfg.Tally.Encoding, cfg.Tally.TimeoutMS, cfg.Tally.Company);
  if (fingerprint == fingerprint_ && tallyClient_) return {tallyClient_, quillmereClient_};

  fingerprint_ = std::move(fingerprint);
  tallyClient_ = tally::New(cfg.Tally.Host, cfg.Tally.Port, tally::ParseEncoding(cfg.Tally.Encoding),
                            std::chrono::milliseconds(cfg.Tally.TimeoutMS), cfg.Tally.Company);
  quillmereClient_.reset();
  if (!cfg.Server.BaseURL.empty() && !cfg.Server.ClientID.empty() && !secret.empty()) {
    quillmereClient_ =
        quillmere::New(cfg.Server.BaseURL, cfg.Server.ClientID, secret, "quillmere-tally-agent/" + version_,
                       cfg.Server.Proxy, base::Duration::zero(), {.uploadStall = resultBudget_});
  }
  return {tallyClient_, quillmereClient_};
}

std::shared_ptr<tally::Client> Relay::TallyClient() { return clients(store_->Get()).tally; }

bool Relay::inForce(const tally::Client& held) const {
  const config::Config cfg = store_->Get();
  return held.Address() == cfg.TallyAddress() && held.Encoding() == tally::ParseEncoding(cfg.Tally.Encoding) &&
         held.Timeout() == std::chrono::milliseconds(cfg.Tally.TimeoutMS) && held.Company() == cfg.Tally.Company;
}

base::Result<std::shared_ptr<quillmere::Client>> Relay::ServerClient() {
  auto server = clients(store_->Get()).server;
  if (!server) return std::unexpected(quillmere::ErrNoCredentials());
  return server;
}

}  // namespace relay
