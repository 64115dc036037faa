// The relay's published status: what it is doing, how its last contact with
// the server went, what it last saw of Tally, and how many requests it has
// carried. The console serves it as JSON, the tray reads it from there, and
// the poll loop reads its state and last error back for the next poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "quillmere/api.h"
#include "tally/raw.h"

namespace relay {

// What the relay is doing.
enum class State {
  Unconfigured,  // settings incomplete or invalid; no polling
  Connecting,    // settings complete; no poll has succeeded since
  Idle,          // the last poll succeeded; waiting for work
  Syncing,       // a relayed request is being carried or delivered
  Degraded,      // the last poll failed; waiting to poll again
};

// The state's word in the status JSON, the poll and the tray, and back.
std::string_view StateText(State state);
std::optional<State> ParseState(std::string_view text);

// Running totals since the agent started.
struct Counts {
  // Relayed requests by outcome, each keyed by its outcome's word.
  int64_t Answered = 0;
  int64_t NotSent = 0;
  int64_t Unknown = 0;
  int64_t Polls = 0;  // polls: polls that returned, successful or not

  void ToJSON(base::json::Writer& w) const;
};

// What became of a relayed request's result.
enum class Delivery {
  Delivering,    // being posted
  Delivered,     // the server took it
  Settled,       // the server had settled the request already (410): nothing left to deliver
  Refused,       // the server refused it (another 4xx); not posted again
  NotDelivered,  // given up: no attempt reached the server whole
  Unconfirmed,   // given up, but an attempt went out whole: the server may have it
};

// The word for a delivery in the status JSON and the log.
std::string_view DeliveryText(Delivery d);

// The last relayed request as the console shows it.
struct RPCView {
  std::string ID;                                    // id
  tally::Outcome Outcome = tally::Outcome::NotSent;  // outcome
  int Status = 0;                                    // status, left out when 0
  int64_t ElapsedMS = 0;                             // elapsed_ms
  base::Time At;                                     // at: when the outcome was recorded
  std::string Error;                                 // error, left out when empty
  relay::Delivery Delivery = Delivery::Delivering;   // delivery
  std::string Tally;                                 // tally: the Tally address it went to, left out when empty

  void ToJSON(base::json::Writer& w) const;
};

// What the relay last saw of Tally.
struct TallySeen {
  bool OK = false;      // ok: Tally answered with status 200
  std::string Message;  // message, left out when empty
  std::string Hint;     // hint, left out when empty

  void ToJSON(base::json::Writer& w) const;
};

struct Status {
  relay::State State;                      // state
  std::string Version;                     // version
  std::string Summary;                     // summary: always the summary of the rest
  quillmere::Health Server;                // server
  TallySeen Tally;                         // tally
  std::string InstanceID;                  // instance_id
  std::optional<base::Time> LastPollAt;    // last_poll_at, left out when absent
  std::optional<RPCView> LastRPC;          // last_rpc, left out when absent
  relay::Counts Counts;                    // counts
  std::optional<base::Time> BackoffUntil;  // backoff_until, left out when absent
  std::string LastError;                   // last_error, left out when empty
  std::string UpgradeRequired;             // upgrade_required, left out when empty
  // What the settings page needs besides: when the server first accepted
  // the credentials of the settings now in force (the first long poll may
  // still be held open), when the server record was last set, and when the
  // settings last changed (or were first read). Each left out when absent.
  std::optional<base::Time> SignedInAt;         // signed_in_at
  std::optional<base::Time> ServerCheckedAt;    // server_checked_at
  std::optional<base::Time> SettingsChangedAt;  // settings_changed_at
  // Since when Tally has not answered: set by the first relayed request or
  // Tally test since the last success that did not get Tally's answer, left
  // out while Tally answers (and after the settings change).
  std::optional<base::Time> TallyDownSince;  // tally_down_since

  void ToJSON(base::json::Writer& w) const;
};

// Keeps TallyDownSince: cleared when Tally answered (whatever its status),
// set to `at` by the first miss since.
void NoteTally(Status& s, bool answered, base::Time at);

// Holds the one live status. Readers get copies; every change recomputes the
// summary inside the same exclusive section, so no reader ever sees a summary
// that disagrees with the fields.
class Holder {
 public:
  explicit Holder(Status initial);

  Status Get() const;
  // change must only assign fields; it must not call the holder again.
  void Update(const std::function<void(Status&)>& change);

 private:
  mutable std::shared_mutex mu_;
  Status s_;
};

}  // namespace relay
