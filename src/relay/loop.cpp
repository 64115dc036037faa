// The poll loop: poll, carry what the poll brought, ship logs, and after a
// failed poll wait for a time chosen by the kind of failure.
#include <algorithm>

#include "base/sys.h"
#include "base/text.h"
#include "logging/log.h"
#include "relay/relay.h"

namespace relay {

using namespace std::chrono_literals;

namespace {

// How long the loop waits while the settings or the credentials are
// incomplete; a settings save ends the wait early.
constexpr base::Duration kUnconfiguredWait = 60s;
// Wall time beyond the timers' own that counts as the computer sleeping.
constexpr base::Duration kAsleepThreshold = 30s;

base::Duration millis(base::Duration d) { return base::Round(d, 1ms); }

}  // namespace

base::Error Relay::Run(const base::Context& ctx) {
  logging::Info("relay started", {{"version", version_}, {"instance", instanceID_}, {"hostname", hostname_}});
  while (!ctx.Done()) {
    try {
      pass(ctx);
    } catch (...) {
      passFailed(ctx);
    }
  }
  logging::Info("relay stopped");
  return ctx.Err();
}

void Relay::passFailed(const base::Context& ctx) {
  // Nothing thrown may end the relay's task: the pass is given up, and the
  // loop goes on after a passing failure's wait.
  try {
    const base::Error err = base::CurrentException();
    const base::Duration wait = bo_.Next();
    logging::Error("relay loop failed", {{"error", err}, {"retry_in", millis(wait)}});
    (void)wake_.Wait(ctx, after_(wait), false);
  } catch (...) {
  }
}

void Relay::pass(const base::Context& ctx) {
  const config::Config cfg = store_->Get();
  if (base::Error invalid = cfg.Validate()) {
    const base::Time now = now_();
    status_.Update([&](relay::Status& s) {
      s.State = State::Unconfigured;
      s.ServerCheckedAt = now;
      s.Server = quillmere::Health{.BaseURL = cfg.Server.BaseURL,
                                   .Message = "Not configured: " + invalid.Message(),
                                   .Hint = "Open Settings and fill in the Quillmere server URL and credentials."};
    });
    sleep(ctx, kUnconfiguredWait, WaitFor::Unconfigured);
    return;
  }
  Clients c = clients(cfg);
  if (!c.server) {
    // Valid settings, but the stored secret cannot be opened (clients
    // logged why): a problem with what to do, never "Connecting…" for ever.
    const base::Time now = now_();
    status_.Update([&](relay::Status& s) {
      s.State = State::Degraded;
      s.LastError = "The stored client secret cannot be opened \u2014 enter it again in Settings";
      s.ServerCheckedAt = now;
      s.Server = quillmere::Health{.BaseURL = cfg.Server.BaseURL,
                                   .Message = "The stored client secret cannot be opened.",
                                   .Hint = "Enter the client secret again and save, then test again."};
    });
    sleep(ctx, kUnconfiguredWait, WaitFor::Unconfigured);
    return;
  }
  const base::Duration wait = once(ctx, c.server, c.tally);
  if (wait > base::Duration::zero()) sleep(ctx, wait, WaitFor::Retry);
}

void Relay::serverInUse(const quillmere::Client& server) {
  std::string key = server.BaseURL() + "|" + server.ClientID();
  if (key == serverInUse_) return;
  const bool first = serverInUse_.empty();
  serverInUse_ = std::move(key);
  if (first) return;
  // The address names the tenant: the last request, the last failure and
  // the log lines not yet shipped are the old server's, never the new
  // one's. (A result still owed to the old server went there already: it
  // is delivered before the loop polls again.)
  lastRPC_.reset();
  warnedUpgrade_ = false;
  if (ring_) shippedSeq_ = ring_->LastSeq();
  status_.Update([](relay::Status& s) { s.LastError.clear(); });
}

quillmere::PollRequest Relay::pollRequest() const {
  const relay::Status s = status_.Get();
  return quillmere::PollRequest{.InstanceID = instanceID_,
                                .Hostname = hostname_,
                                .AgentVersion = version_,
                                .OS = base::PlatformOS(),
                                .Arch = base::PlatformArch(),
                                .State = std::string(StateText(s.State)),
                                .LastError = s.LastError,
                                .LastRPC = lastRPC_};
}

base::Duration Relay::once(const base::Context& ctx, const std::shared_ptr<quillmere::Client>& server,
                           const std::shared_ptr<tally::Client>& tally) {
  serverInUse(*server);
  const quillmere::PollRequest req = pollRequest();
  auto [pollCtx, cancel] = base::WithTimeout(ctx, pollTimeout_);
  // Signing in before the poll (a cached token costs nothing) lets the
  // status say that the server accepted the credentials while the long poll
  // is still held open. A refused sign-in is the poll's failure: no poll
  // goes out without a token.
  base::Result<quillmere::PollAnswer> answer;
  if (base::Result<std::string> token = server->Token(pollCtx); !token) {
    answer = std::unexpected(token.error());
  } else {
    const base::Time signedIn = now_();
    status_.Update([&](relay::Status& s) {
      if (!s.SignedInAt) s.SignedInAt = signedIn;
    });
    answer = server->Poll(pollCtx, req);
  }
  cancel();
  status_.Update([](relay::Status& s) { ++s.Counts.Polls; });

  if (!answer) {
    // A poll cut short by the agent stopping is no failure.
    if (ctx.Done()) return base::Duration::zero();
    return pollFailed(*server, answer.error());
  }

  bo_.Reset();
  authAttempt_ = 0;
  std::string notice;
  if (answer->Server && answer->Server->TooOld) notice = answer->Server->MinAgentVersion;
  const base::Time now = now_();
  status_.Update([&](relay::Status& s) {
    s.State = State::Idle;
    s.LastError.clear();
    s.BackoffUntil.reset();
    s.LastPollAt = now;
    s.ServerCheckedAt = now;
    if (!s.SignedInAt) s.SignedInAt = now;
    s.UpgradeRequired = notice;
    s.Server = quillmere::Health{.OK = true, .BaseURL = server->BaseURL(), .ClientID = server->ClientID()};
  });
  if (!notice.empty() && !warnedUpgrade_) {
    warnedUpgrade_ = true;
    logging::Warn("Quillmere needs a newer agent: run the latest installer on this computer",
                  {{"version", version_}, {"minimum", notice}});
  }
  if (answer->RPC) handle(ctx, *server, inForce(*tally) ? *tally : *TallyClient(), *answer->RPC);
  maybeShipLogs(ctx, *server);
  return base::Duration::zero();
}

base::Duration Relay::pollFailed(const quillmere::Client& server, const base::Error& err) {
  enum class Kind { Transient, Refused, Long };
  Kind kind = Kind::Transient;
  std::string message;
  bool notDeployed = false;
  const int status = quillmere::StatusOf(err);
  if (base::Is(err, quillmere::ErrNoCredentials())) {
    kind = Kind::Long;
    message = "Client id and secret are not set";
  } else if (status == 409) {
    kind = Kind::Refused;
    message = "Another agent is already connected with these credentials (on this computer or another)";
  } else if (quillmere::IsProxyLogin(err)) {
    kind = Kind::Refused;
    message = "The proxy asks for a login: enter the proxy in Settings as http://user:password@host:port";
  } else if (status == 401 || status == 403) {
    kind = Kind::Refused;
    message = "Quillmere rejected this agent (check the credentials, and that it is enabled in Quillmere)";
  } else if (status == 404) {
    kind = Kind::Long;
    message = "This Quillmere server has no Tally relay yet";
    notDeployed = true;
  } else if (status == 429) {
    kind = Kind::Long;
    message = "Quillmere is refusing sign-ins for a while (too many failed attempts)";
  } else {
    message = "Cannot reach Quillmere: " + err.Message();
  }

  // Each kind keeps its own schedule; only a successful poll resets them.
  base::Duration wait{};
  switch (kind) {
    case Kind::Transient:
      wait = bo_.Next();
      break;
    case Kind::Refused:
      wait = authBackoff_[std::min(authAttempt_, authBackoff_.size() - 1)];
      ++authAttempt_;
      break;
    case Kind::Long:
      wait = longBackoff_;
      break;
  }

  const base::Time now = now_();
  const base::Time until = now + wait;
  status_.Update([&](relay::Status& s) {
    s.State = State::Degraded;
    s.ServerCheckedAt = now;
    if (kind == Kind::Refused) s.SignedInAt.reset();
    s.LastError = message;
    s.BackoffUntil = until;
    s.Server = quillmere::Health{.OK = false,
                                 .BaseURL = server.BaseURL(),
                                 .ClientID = server.ClientID(),
                                 .Message = message,
                                 .NotDeployed = notDeployed};
  });
  // The status says the server (or the proxy) answered: the page then
  // says what it answered rather than that it could not be reached.
  std::vector<logging::Attr> attrs = {{"error", err}};
  if (status != 0) attrs.push_back({"status", status});
  attrs.push_back({"retry_in", millis(wait)});
  logging::Log(logging::Level::Warn, "poll failed", attrs);
  return wait;
}

WaitEnd Relay::sleep(const base::Context& ctx, base::Duration d, WaitFor reason) {
  if (d <= base::Duration::zero()) return WaitEnd::Elapsed;
  // The end is decided on the wall clock (the relay's clock has no monotonic
  // part), so a wait through which the computer slept ends at the latest one
  // slice after its wall-clock deadline; the timers run on the monotonic
  // clock, and what the wall clock gained beyond them is time asleep. The
  // timers' own time bounds the wait as well: a wall clock set back (by
  // hand, or by a time sync) must not stretch it by as much.
  const base::Time start = now_();
  const base::Time deadline = start + d;
  base::Duration timerTime{0};
  WaitEnd ended = WaitEnd::Elapsed;
  for (;;) {
    const base::Duration left = std::min(deadline - now_(), d - timerTime);
    if (left <= base::Duration::zero()) break;
    const base::Duration step = std::min(waitSlice_, left);
    const auto noted = base::Clock::now();
    const Fired fired = wake_.Wait(ctx, after_(step), true);
    if (fired == Fired::Timer) {
      timerTime += step;
      continue;
    }
    timerTime += base::Clock::now() - noted;
    ended = fired == Fired::Wake ? WaitEnd::Woken : WaitEnd::Stopping;
    break;
  }
  const base::Duration wallTime = now_() - start;

  std::vector<logging::Attr> attrs = {{"for", WaitForText(reason)},
                                      {"planned", millis(d)},
                                      {"monotonic", millis(timerTime)},
                                      {"wall", millis(wallTime)},
                                      {"ended", WaitEndText(ended)}};
  if (wallTime - timerTime > kAsleepThreshold) {
    attrs.push_back({"asleep", base::Round(wallTime - timerTime, 1s)});
    logging::Log(logging::Level::Warn, "the computer was asleep during a wait", attrs);
  } else if (reason != WaitFor::Unconfigured) {
    logging::Log(logging::Level::Info, "waited", attrs);
  }
  return ended;
}

}  // namespace relay
