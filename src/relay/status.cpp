/*
 * Turns the relay's live status into the JSON the console serves and into a one-line summary for
 * people. Changes enter through Holder::Update, which runs the caller's change on the one stored
 * Status and then has summarize derive the summary from the result. Readers take a copy with Get
 * and can serialize it without holding the lock. NoteTally and tallySeen turn the result of a
 * contact with Tally into values that a Status can hold.
 */
#include "relay/status.h"

#include <mutex>

#include <fmt/format.h>

#include "base/enum_text.h"
#include "relay/internal.h"

#include "tally/client.h"

namespace relay {

namespace {

// StateText and ParseState share this table, so changing a word changes both what is written and
// what is accepted. A new State needs a row here and a larger count.
constexpr base::EnumText<State, 5> kStateTexts{{{
    {State::Unconfigured, "unconfigured"},
    {State::Connecting, "connecting"},
    {State::Idle, "idle"},
    {State::Syncing, "syncing"},
    {State::Degraded, "degraded"},
}}};

constexpr base::EnumText<Delivery, 6> kDeliveryTexts{{{
    {Delivery::Delivering, "delivering"},
    {Delivery::Delivered, "delivered"},
    {Delivery::Settled, "settled"},
    {Delivery::Refused, "refused"},
    {Delivery::NotDelivered, "not_delivered"},
    {Delivery::Unconfirmed, "unconfirmed"},
}}};

}  // namespace

std::string_view StateText(State state) { return kStateTexts.Text(state); }

std::string_view DeliveryText(Delivery d) { return kDeliveryTexts.Text(d); }

std::optional<State> ParseState(std::string_view text) { return kStateTexts.Parse(text); }

// The outcome keys come from tally::OutcomeText, as does the "outcome" value in RPCView, so the
// totals and the last request use the same words.
void Counts::ToJSON(base::json::Writer& w) const {
  w.BeginObject()
      .Field(tally::OutcomeText(tally::Outcome::Answered), Answered)
      .Field(tally::OutcomeText(tally::Outcome::NotSent), NotSent)
      .Field(tally::OutcomeText(tally::Outcome::Unknown), Unknown)
      .Field("polls", Polls)
      .EndObject();
}

void RPCView::ToJSON(base::json::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("outcome", tally::OutcomeText(Outcome));
  if (Status != 0) w.Field("status", Status);
  w.Field("elapsed_ms", ElapsedMS).Field("at", base::FormatRFC3339Nano(At));
  if (!Error.empty()) w.Field("error", Error);
  // Inside RPCView the name Delivery means the field, which hides the enum of that name.
  w.Field("delivery", DeliveryText(Delivery));
  if (!Tally.empty()) w.Field("tally", Tally);
  w.EndObject();
}

void TallySeen::ToJSON(base::json::Writer& w) const {
  w.BeginObject().Field("ok", OK);
  if (!Message.empty()) w.Field("message", Message);
  if (!Hint.empty()) w.Field("hint", Hint);
  w.EndObject();
}

void Status::ToJSON(base::json::Writer& w) const {
  w.BeginObject()
      .Field("state", StateText(State))
      .Field("version", Version)
      .Field("summary", Summary)
      .Field("server", Server)
      .Field("tally", Tally)
      .Field("instance_id", InstanceID);
  if (LastPollAt) w.Field("last_poll_at", base::FormatRFC3339Nano(*LastPollAt));
  if (LastRPC) w.Field("last_rpc", *LastRPC);
  w.Field("counts", Counts);
  if (BackoffUntil) w.Field("backoff_until", base::FormatRFC3339Nano(*BackoffUntil));
  if (!LastError.empty()) w.Field("last_error", LastError);
  if (!UpgradeRequired.empty()) w.Field("upgrade_required", UpgradeRequired);
  if (SignedInAt) w.Field("signed_in_at", base::FormatRFC3339Nano(*SignedInAt));
  if (ServerCheckedAt) w.Field("server_checked_at", base::FormatRFC3339Nano(*ServerCheckedAt));
  if (SettingsChangedAt) w.Field("settings_changed_at", base::FormatRFC3339Nano(*SettingsChangedAt));
  if (TallyDownSince) w.Field("tally_down_since", base::FormatRFC3339Nano(*TallyDownSince));
  w.EndObject();
}

// Misses at 10:00 and 10:05 leave 10:00 in place; an answer clears it, and a miss at 10:20 then
// starts a new outage. No lock is taken here, so on the live status this belongs inside a
// Holder::Update change.
void NoteTally(Status& s, bool answered, base::Time at) {
  if (answered) {
    s.TallyDownSince.reset();
  } else if (!s.TallyDownSince) {
    s.TallyDownSince = at;
  }
}

// Any Summary the caller put into initial is overwritten, so the first Get already sees a derived
// one.
Holder::Holder(Status initial) : s_(std::move(initial)) { s_.Summary = summarize(s_); }

Status Holder::Get() const {
  std::shared_lock lock(mu_);
  // The copy is made before the lock is released.
  return s_;
}

void Holder::Update(const std::function<void(Status&)>& change) {
  // The mutex is not recursive, which is why a change that called Get or Update would lock it
  // twice.
  std::unique_lock lock(mu_);
  change(s_);
  s_.Summary = summarize(s_);
}

// The first match wins, so the order sets the priority. Past the state checks only Idle remains,
// and there a Tally outage outranks the last request's delivery.
std::string summarize(const Status& s) {
  // An unconfigured relay skips this even when an upgrade is required, and is told to open
  // Settings instead.
  if (!s.UpgradeRequired.empty() && s.State != State::Unconfigured) {
    return fmt::format("Quillmere needs agent {} or newer \u2014 run the latest installer", s.UpgradeRequired);
  }
  if (s.State == State::Syncing) return "Working in Tally\u2026";
  if (s.State == State::Degraded) return s.LastError.empty() ? "Cannot reach Quillmere" : s.LastError;
  if (s.State == State::Connecting) return "Connecting to Quillmere\u2026";
  if (s.State == State::Unconfigured) return "Not configured yet \u2014 open Settings";
  // Connected is only half of it: the worse side shows.
  if (s.TallyDownSince)
    return "Connected to Quillmere \u2014 Tally not answering since " + base::FormatClock(*s.TallyDownSince);
  if (!s.LastRPC) return "Connected \u2014 waiting for Quillmere";
  const std::string at = base::FormatClock(s.LastRPC->At);
  // With no default, compilers that check enum switches can report a Delivery missing here.
  switch (s.LastRPC->Delivery) {
    case Delivery::NotDelivered:
      return "Connected \u2014 the result of the request at " + at + " did not reach Quillmere";
    case Delivery::Unconfirmed:
      return "Connected \u2014 Quillmere did not confirm the result of the request at " + at;
    case Delivery::Refused:
      return "Connected \u2014 Quillmere refused the result of the request at " + at;
    case Delivery::Delivering:
    case Delivery::Delivered:
    case Delivery::Settled:
      break;
  }
  return "Connected \u2014 last request " + at;
}

TallySeen tallySeen(const tally::RawResult& raw) {
  if (raw.Outcome == tally::Outcome::Answered) {
    if (raw.Status == 200) {
      // The cast truncates: 1.9 ms is reported as 1 ms.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(raw.Elapsed).count();
      return {true, fmt::format("Tally answered in {} ms", ms), ""};
    }
    return {false, fmt::format("Tally answered HTTP {}", raw.Status), ""};
  }
  if (raw.Outcome == tally::Outcome::NotSent) {
    return {false, "Could not reach Tally: " + errText(raw.Err), tally::HintOf(raw.Err)};
  }
  // Outcomes other than Answered and NotSent end here, such as Unknown, so the text does not claim
  // that Tally was never reached.
  return {false, "Tally did not finish answering: " + errText(raw.Err), tally::HintOf(raw.Err)};
}

std::string errText(const base::Error& err) { return err ? err.Message() : "no answer"; }

}  // namespace relay
