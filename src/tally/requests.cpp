// The agent's own requests to Tally: one exchange told in full (Post), the
// company list, and the console's Tally test.
#include "tally/requests.h"

#include <fmt/format.h>

#include "base/enum_text.h"
#include "base/text.h"
#include "tally/client.h"
#include "tally/client_internal.h"
#include "tally/envelope.h"
#include "tally/sanitize.h"

namespace tally {

namespace {

constexpr const char* kEncodingHint = "Try switching the Tally encoding in Settings between utf16le and utf8.";
constexpr const char* kProbeHint =
    "Run `probe` and inspect the raw response; this usually means a new malformation we do not repair yet.";
constexpr const char* kNoCompaniesMessage = "Tally answered, but reported no open companies.";
constexpr const char* kNoCompaniesHint =
    "Open a company in Tally Prime. The gateway responds even with no company loaded, but every data request "
    "will come back empty.";

constexpr base::EnumText<Kind, 5> kKindTexts{{{
    {Kind::Timeout, "timeout"},
    {Kind::ConnectionRefused, "connection_refused"},
    {Kind::Network, "network"},
    {Kind::Protocol, "protocol"},
    {Kind::TallyError, "tally_error"},
}}};

}  // namespace

std::string_view KindText(Kind kind) { return kKindTexts.Text(kind); }

std::optional<Kind> ParseKind(std::string_view text) { return kKindTexts.Parse(text); }

void Company::ToJSON(base::json::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .Field("guid", GUID)
      .Field("books_from", BooksFrom)
      .Field("last_voucher_date", LastVoucherDate)
      .Field("alt_master_id", AltMasterID)
      .Field("alt_voucher_id", AltVoucherID)
      .Field("is_active", IsActive)
      .EndObject();
}

void Health::ToJSON(base::json::Writer& w) const {
  w.BeginObject()
      .Field("ok", OK)
      .Field("address", Address)
      .Field("encoding", Encoding)
      .Field("companies", Companies)
      .Field("active_company", ActiveCompany)
      .Field("duration_ms", DurationMS);
  if (!Notes.empty()) w.Field("notes", Notes);
  if (!Message.empty()) w.Field("message", Message);
  if (!Hint.empty()) w.Field("hint", Hint);
  if (Kind) w.Field("kind", KindText(*Kind));
  w.EndObject();
}

// Case and surrounding white space don't matter, so " YES " counts. Any other text, empty
// included, reads as false.
bool isYes(std::string_view text) { return base::EqualFold(base::TrimSpace(text), "yes"); }

// Gives back a copy, so the views need to outlive only the call itself. When every value is empty
// the result is an empty string, which parseCompanies takes as "no name".
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// Looks along the usual envelope path first and searches the whole tree only when that finds
// nothing. An absent root gives an empty list. Companies keep the order in which the tree yields
// them, and duplicates stay.
std::vector<Company> parseCompanies(const Node& root) {
  if (!root) return {};
  std::vector<Node> candidates =
      root.Unwrap({"ENVELOPE", "BODY", "DATA", "IMPORTDATA", "REQUESTDATA", "COLLECTION"}).FindAll("COMPANY");
  if (candidates.empty()) candidates = root.DescendAll("COMPANY");
  std::vector<Company> out;
  for (const Node& c : candidates) {
    std::string name = firstNonEmpty({c.Str("NAME"), c.Attr("NAME")});
    // An element with neither a NAME child nor a NAME attribute is no usable company. Counting it
    // would also upset CheckHealth, which acts on the size of the list.
    if (name.empty()) continue;
    out.push_back(Company{
        .Name = std::move(name),
        .GUID = c.Str("GUID"),
        .BooksFrom = c.Str("BOOKSFROM"),
        .LastVoucherDate = c.Str("LASTVOUCHERDATE"),
        .AltMasterID = firstNonEmpty({c.Str("ALTMSTID"), c.Str("ALTMASTERID")}),
        .AltVoucherID = firstNonEmpty({c.Str("ALTVCHID"), c.Str("ALTVOUCHERID")}),
        .IsActive = isYes(c.Str("ISACTIVE")),
    });
  }
  return out;
}

std::vector<Company> ParseCompanies(const Response& response) { return parseCompanies(response.Root); }

// Registers a cancellable context, waits for the client's slot, runs sendXML and unregisters.
// Client::Do calls giveWay before it waits for the same slot, which ends a Post that is still
// queued as well as one in mid-exchange.
PostResult Client::Post(const base::Context& ctx, std::string_view xml) {
  const auto start = base::Clock::now();
  // A context of its own lets giveWay stop this request without cancelling the caller's context.
  auto [own, cancelOwn] = base::WithCancel(ctx);
  uint64_t id = 0;
  {
    // Registration has to come before acquire; otherwise a Post still waiting for the slot would
    // be out of giveWay's reach.
    std::lock_guard lock(yieldMu_);
    id = nextYield_++;
    yielding_[id] = {cancelOwn, false};
  }
  PostResult result;
  // Waiting behind a relayed request is the caller's business: a failed
  // wait is its own context's error, not a Tally failure.
  if (base::Error err = acquire(own)) {
    result = {nullptr, err};
  } else {
    base::SlotGuard slot(sem_);
    // The client's time-out always bounds the exchange itself, from here on.
    auto [bounded, cancel] = base::WithTimeout(own, timeout_);
    result = sendXML(bounded, xml);
    cancel();
  }
  bool gaveWay = false;
  {
    // The flag is read and the entry erased under one lock, so giveWay either marks this request
    // before the read or no longer finds it.
    std::lock_guard lock(yieldMu_);
    gaveWay = yielding_[id].gaveWay;
    yielding_.erase(id);
  }
  cancelOwn();
  // An exchange that finished before the cancellation took hold keeps its good result. Only a
  // failure is reworded, because a bare cancellation would not tell the user why the test stopped.
  if (gaveWay && result.err) {
    result = {nullptr, base::New("Stopped so that a request from Quillmere could reach Tally first. Test again once "
                                 "it is answered.")};
  }
  // The time handed over runs from the start of Post, so it includes the wait for the slot, unlike
  // Response::Duration.
  if (result.err) result.err = waitedError(result.err, base::Clock::now() - start);
  return result;
}

// Reaches only the requests registered at this moment; a later Post simply queues for the slot.
// Entries stay in the map, since each Post erases its own.
void Client::giveWay() {
  std::lock_guard lock(yieldMu_);
  for (auto& [id, y] : yielding_) {
    // Set before the cancel and under the lock, so a Post woken by the cancellation finds the flag
    // when it looks.
    y.gaveWay = true;
    y.cancel();
  }
}

// Expects the caller to hold the slot and to have bounded the context. Up to the HTTP answer a
// failure carries no response; from there on every failure carries what has been filled in so far,
// so the raw text can still be inspected.
PostResult Client::sendXML(const base::Context& ctx, std::string_view xml) {
  const std::string body = enc_.Encode(xml);
  const auto start = base::Clock::now();
  const std::string target = url();
  if (base::Error err = checkPort(port_))
    return {nullptr, Error{Kind::Network, err.Message(), kConnectionHint, err}.Make()};
  if (base::Error err = checkAddress(Address(), target)) {
    return {nullptr, Error{Kind::Protocol, "could not build request", "", err}.Make()};
  }
  net::Request hreq{.method = "POST",
                    .url = target,
                    .headers = {{"Content-Type", fmt::format("text/xml;charset={}", enc_.Charset())}},
                    .body = body};
  base::Result<net::Response> answer = httpc_->Do(ctx, hreq);
  if (!answer) return {nullptr, classify(answer.error())};

  auto resp = std::make_shared<Response>();
  resp->RequestXML = std::string(xml);
  resp->Status = answer->status;
  resp->RequestBytes = static_cast<int64_t>(body.size());
  resp->ResponseBytes = static_cast<int64_t>(answer->body.size());
  resp->Duration = base::Clock::now() - start;
  const auto fail = [&resp](base::Error err) { return PostResult{resp, std::move(err)}; };

  base::Result<std::string> text = enc_.Decode(answer->body);
  if (!text) {
    return fail(
        Error{Kind::Protocol, fmt::format("could not decode Tally's response as {}", enc_), kEncodingHint, text.error()}
            .Make());
  }
  resp->RawXML = std::move(*text);
  // RawXML is only read here and stays as decoded, so the text before and after repair can be
  // compared.
  Sanitized repaired = Sanitize(resp->RawXML);
  resp->XML = std::move(repaired.text);
  resp->Notes = std::move(repaired.notes);
  // Sanitize trims, so an answer of only white space or a lone BOM ends here too. This comes
  // before the status test: an HTTP 500 with no body is reported as empty, with 500 still in
  // Status.
  if (resp->XML.empty()) return fail(Error{Kind::Protocol, "tally returned an empty response", "", ErrEmpty()}.Make());

  base::Result<Node> root = Parse(resp->XML);
  if (!root) {
    return fail(Error{Kind::Protocol, "Tally's response could not be parsed as XML", kProbeHint, root.error()}.Make());
  }
  resp->Root = std::move(*root);
  resp->TallyError = ExtractError(resp->Root);
  // Tally's own words say more than its status.
  if (!resp->TallyError.empty()) {
    return fail(Error{Kind::TallyError, "Tally rejected the request: " + resp->TallyError}.Make());
  }
  // Reached only when the answer parsed and held no error text of Tally's. Anything but exactly
  // 200 fails, even another 2xx.
  if (resp->Status != 200)
    return fail(Error{Kind::Protocol, fmt::format("Tally returned HTTP {}", resp->Status)}.Make());
  return {resp, {}};
}

CompaniesResult Client::Companies(const base::Context& ctx) {
  auto [resp, err] = Post(ctx, CompanyProbeRequest());
  if (err) return {{}, std::move(resp), std::move(err)};
  // Braced initialisers are evaluated left to right, so the tree is read before resp is moved
  // away. Swapping the members would dereference an emptied pointer.
  return {parseCompanies(resp->Root), std::move(resp), {}};
}

Health Client::CheckHealth(const base::Context& ctx) {
  Health h;
  h.Address = Address();
  h.Encoding = enc_.String();
  auto [companies, resp, err] = Companies(ctx);
  // Tested apart from err, because a failed exchange may still have brought an answer whose
  // duration and notes are worth showing.
  if (resp) {
    h.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(resp->Duration).count();
    h.Notes = resp->Notes;
  }
  if (err) {
    h.Kind = KindOf(err);
    h.Hint = HintOf(err);
    h.Message = messageOf(err);
    return h;
  }
  h.OK = true;
  for (const tally::Company& c : companies) {
    if (c.IsActive) {
      h.ActiveCompany = c.Name;
      break;
    }
  }
  // A sole company counts as active even when Tally doesn't flag it. With two companies and no
  // flag the name stays empty instead of being guessed.
  if (h.ActiveCompany.empty() && companies.size() == 1) h.ActiveCompany = companies.front().Name;
  // The exchange itself succeeded, yet the test fails. Companies is still set below, to an empty
  // list, which sets this case apart from a failed request.
  if (companies.empty()) {
    h.OK = false;
    h.Message = kNoCompaniesMessage;
    h.Hint = kNoCompaniesHint;
    h.Kind = Kind::TallyError;
  }
  h.Companies = std::move(companies);
  return h;
}

}  // namespace tally
