// The relay engine: it long-polls the Quillmere server, hands each relayed
// request to Tally, delivers the result, ships the agent's log lines, and
// publishes its status. One loop in one task (Run); the settings console
// reaches it only through RefreshConfig, ServerClient, Status and
// TallyClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/store.h"
#include "logging/ring.h"
#include "quillmere/client.h"
#include "relay/backoff.h"
#include "relay/pack.h"
#include "relay/status.h"
#include "relay/wake.h"
#include "tally/client.h"

namespace relay {

// The wall clock.
using ClockFunc = std::function<base::Time()>;
// A one-shot timer: given a duration, a context that ends once that much
// time has passed (it is never ended any other way). The loop waits on it
// together with the wake signal and its own context.
using TimerFunc = std::function<base::Context(base::Duration)>;

// What New may be given; every member may be left empty (zero, not above
// zero, or an empty function) and then takes its default.
struct Options {
  std::string Hostname;                     // the computer's host name, or "unknown-host"
  std::string InstanceID;                   // 12 random bytes as 24 lowercase hex digits
  base::Duration PollTimeout{0};            // 40 s: deadline of one poll
  base::Duration LongBackoff{0};            // 5 min: wait after a failure that will not clear soon
  base::Duration StopBudget{0};             // 2 s: a result's last attempt once the agent is stopping
  base::Duration BackoffBase{0};            // 1 s: the poll backoff's first window
  base::Duration BackoffMax{0};             // 60 s: the poll backoff's longest window
  base::Duration ResultBudget{0};           // 30 s: a result post whose upload stops moving this long ends;
                                            // an attempt may last this plus what its size needs at the
                                            // slowest acceptable uplink
  std::vector<base::Duration> AuthBackoff;  // 15 s, 30 s, 1 min, 2 min, 5 min: after refused sign-ins
  base::Duration WaitSlice{0};              // 15 s: the longest single timer of a wait
  ClockFunc Now;                            // the system clock
  TimerFunc After;                          // the system's one-shot timer
};

// The clients built from one set of settings.
struct Clients {
  std::shared_ptr<tally::Client> tally;
  std::shared_ptr<quillmere::Client> server;  // null while the credentials are incomplete
};

class Relay {
 public:
  // Builds a relay over the store; ring may be null (no log shipping).
  // Publishes State::Unconfigured, or State::Connecting when the settings are valid.
  // Never fails.
  static std::shared_ptr<Relay> New(std::shared_ptr<config::Store> store, std::string version,
                                    std::shared_ptr<logging::Ring> ring, Options options = {});
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The loop: polls, carries requests, delivers results, ships logs and
  // waits after failures, until ctx ends; then returns ctx's error.
  base::Error Run(const base::Context& ctx);

  // A copy of the published status.
  relay::Status Status() const { return status_.Get(); }
  // Re-derives the state from the settings and wakes the loop (after the
  // settings were saved).
  void RefreshConfig();
  // Ends the loop's current wait early, or the next one when none runs.
  // Never blocks; several calls before a wait count as one.
  void Wake() { wake_.Wake(); }

  // The Tally client for the current settings. The same object as long as
  // the settings behind it do not change; shared, so a caller may keep using
  // it after the relay replaced it.
  std::shared_ptr<tally::Client> TallyClient();
  // An operator's Tally test with `client` ended: whether Tally answered
  // counts like a relayed request's (TallyDownSince), unless the settings
  // changed meanwhile (the client is no longer this relay's).
  void TallyChecked(const std::shared_ptr<tally::Client>& client, const tally::Health& health);
  // The server client for the current settings, or ErrNoCredentials when
  // the server URL, the client id or the secret is missing.
  base::Result<std::shared_ptr<quillmere::Client>> ServerClient();

  const std::string& InstanceID() const { return instanceID_; }
  const std::string& Hostname() const { return hostname_; }

 private:
  friend struct LoopSteps;  // relay/internal.h

  Relay(std::shared_ptr<config::Store> store, std::string version, std::shared_ptr<logging::Ring> ring,
        Options options);

  // Applies the settings re-read to the status.
  void refreshStatusFromConfig();
  // The cached clients, rebuilt when the settings' fingerprint changed.
  Clients clients(const config::Config& cfg);

  // One pass of Run's loop: the settings, the clients, one poll and what
  // follows it.
  void pass(const base::Context& ctx);
  // Inside a catch block: logs the exception that ended a pass and waits.
  void passFailed(const base::Context& ctx);
  // One poll and whatever it brought; the wait before the next poll (zero:
  // at once). A request goes to Tally as the settings name it when it
  // arrives (a save may come while the poll is open); its result goes to
  // the server that sent it.
  base::Duration once(const base::Context& ctx, const std::shared_ptr<quillmere::Client>& server,
                      const std::shared_ptr<tally::Client>& tally);
  // Whether held was made from the Tally settings in force now. Cheaper than
  // TallyClient(), which opens the secret: asked once or twice per request.
  bool inForce(const tally::Client& held) const;
  quillmere::PollRequest pollRequest() const;
  base::Duration pollFailed(const quillmere::Client& server, const base::Error& err);
  // Waits d on the wall clock in slices of at most waitSlice.
  WaitEnd sleep(const base::Context& ctx, base::Duration d, WaitFor reason);

  void handle(const base::Context& ctx, quillmere::Client& server, tally::Client& tally, const quillmere::RPC& rpc);
  // Tally's part of handle: the exchange, with the answer's body going to
  // packer; never throws.
  tally::RawResult exchange(const base::Context& ctx, tally::Client& tally, const quillmere::RPC& rpc,
                            base::Duration deadline, Packer& packer);
  // result is the record posted to the server, whose error may also say
  // why the answer could not be carried.
  // current: the Tally client used is still the one the settings name; a
  // request carried under settings changed since says nothing of the new
  // Tally, so only its counts and its record change.
  void record(const std::string& id, const tally::RawResult& raw, const quillmere::Result& result,
              const tally::Client& used, bool current);
  // Posts the encoded result record until it is delivered or given up;
  // what became of it.
  Delivery deliver(const base::Context& ctx, quillmere::Client& server, const std::string& id, base::Duration deadline,
                   std::string_view result);

  void maybeShipLogs(const base::Context& ctx, quillmere::Client& server);

  const std::shared_ptr<config::Store> store_;
  const std::string version_;
  const std::shared_ptr<logging::Ring> ring_;
  const std::string hostname_;
  const std::string instanceID_;
  const base::Duration pollTimeout_;
  const base::Duration longBackoff_;
  const base::Duration stopBudget_;
  const base::Duration resultBudget_;
  const base::Duration waitSlice_;
  const std::vector<base::Duration> authBackoff_;
  const ClockFunc now_;
  const TimerFunc after_;

  Holder status_;
  WakeSignal wake_;

  std::mutex settingsMu_;     // guards settingsSeen_
  std::string settingsSeen_;  // the settings as last re-read, encoded, to tell a change

  std::mutex clientsMu_;  // guards the three cache fields; may take the store's lock inside
  std::string fingerprint_;
  std::shared_ptr<tally::Client> tallyClient_;
  std::shared_ptr<quillmere::Client> quillmereClient_;

  // Forgets what belongs to the server the loop talked to so far when
  // server is another one (another address or client id).
  void serverInUse(const quillmere::Client& server);

  // The loop's own; no lock.
  std::string serverInUse_;  // base URL and client id of the server last polled
  Backoff bo_;
  size_t authAttempt_ = 0;
  std::optional<quillmere::LastRPC> lastRPC_;
  uint64_t shippedSeq_ = 0;
  base::Time lastShip_{};
  bool warnedUpgrade_ = false;
};

}  // namespace relay
