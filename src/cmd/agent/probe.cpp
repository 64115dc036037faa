// The Tally probe: three fixed requests to a real Tally through the same
// client the relay uses, each printed with what came back, what was
// repaired and what the agent could read out of it.
#include "probe.h"

#include <algorithm>
#include <climits>
#include <functional>

#include "base/file.h"
#include "base/flag.h"
#include "base/text.h"
#include "commands.h"
#include "config/paths.h"
#include "config/store.h"
#include "tally/client.h"
#include "tally/envelope.h"

namespace cmd {

using namespace std::chrono_literals;
using probe::indent;
using probe::orNone;
using probe::truncate;

namespace {

// A failed write is dropped, so a closed pipe does not change the probe's exit status.
void print(std::string_view text) { (void)base::WriteStdout(text); }

// text padded with blanks to at least width characters (code points; a
// byte that is not UTF-8 counts as one).
std::string padRight(std::string_view text, size_t width) {
  // Counting bytes would pad non-ASCII text too little. "(none)" has 6 characters and gets 4
  // blanks at width 10; text already that long is returned whole, never cut.
  size_t chars = 0;
  for (std::string_view rest = text; !rest.empty(); chars++) rest.remove_prefix(base::DecodeRune(rest).width);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

using Summary = std::function<void(const tally::Response&)>;

void summarizeCompanies(const tally::Response& resp) {
  const std::vector<tally::Company> companies = tally::ParseCompanies(resp);
  print(fmt::format("  parsed    {} compan{}\n", companies.size(), companies.size() == 1 ? "y" : "ies"));
  for (const tally::Company& c : companies) {
    print(fmt::format("    - {}\n", c.Name));
    print(fmt::format("        guid={}\n", orNone(c.GUID)));
    print(fmt::format("        books from={}  last voucher={}\n", orNone(c.BooksFrom), orNone(c.LastVoucherDate)));
    print(fmt::format("        AltMstId={} AltVchId={} active={}\n", padRight(orNone(c.AltMasterID), 10),
                      padRight(orNone(c.AltVoucherID), 10), c.IsActive));
  }
  // Only the first company is looked at, and the note appears only when both of its ids are empty;
  // an empty list prints no note.
  if (!companies.empty() && companies[0].AltMasterID.empty() && companies[0].AltVoucherID.empty()) {
    print(
        "  NOTE      AltMstId/AltVchId came back empty. NATIVEMETHOD may not\n"
        "            expose them on this Tally build \u2014 try FETCH instead.\n"
        "            Incremental sync depends on these; record this in docs/TALLY.md.\n");
  }
}

void summarizePeriod(const tally::Response& resp) {
  // RESULT is looked for first under ENVELOPE, BODY, DATA; if that gives nothing, Descend is tried
  // from the root. When both come back empty the line shows "(none)".
  std::string result = resp.Root.Unwrap({"ENVELOPE", "BODY", "DATA"}).Str("RESULT");
  if (result.empty()) result = resp.Root.Descend("RESULT").Value();
  print(fmt::format("  parsed    {}\n", orNone(result)));
}

// Runs one probe and prints its block; true when it succeeded.
bool probeOne(const base::Context& ctx, tally::Client& client, std::string_view title, const std::string& request,
              bool raw, const Summary& summary) {
  // The rule shrinks as the title grows so that the headings end in the same column: "company
  // probe" has 13 bytes and gets 47 strokes. The count is in bytes, which suits the ASCII titles
  // used here; a title of 60 or more gets no stroke.
  std::string rule;
  for (size_t i = title.size(); i < 60; i++) rule += "\u2500";
  print(fmt::format("\n\u2500\u2500 {} {}\n", title, rule));
  print(indent(request, "  > ") + "\n");

  tally::PostResult got = client.Post(ctx, request);
  // A reference into got, which must therefore live as long as resp is used. A failed request may
  // still carry a response, so its status and repairs are printed before the error is looked at.
  const std::shared_ptr<tally::Response>& resp = got.response;
  if (resp) {
    print(fmt::format("\n  status    HTTP {} in {}ms ({} bytes out, {} bytes in)\n", resp->Status,
                      std::chrono::duration_cast<std::chrono::milliseconds>(resp->Duration).count(), resp->RequestBytes,
                      resp->ResponseBytes));
    if (!resp->Notes.empty()) {
      print(fmt::format("  repairs   {}\n", base::Join(resp->Notes, "; ")));
    } else {
      print("  repairs   none \u2014 the response was already well-formed XML\n");
    }
  }
  if (got.err) {
    print(fmt::format("  FAILED    {}\n", got.err));
    // A failure shows what arrived, RawXML, up to 4000 bytes, since the cause may lie in the bytes
    // themselves; a success shows XML, up to 1500. With --raw both show RawXML uncut.
    if (resp && !resp->RawXML.empty()) {
      print(indent(raw ? resp->RawXML : truncate(resp->RawXML, 4000), "  < ") + "\n");
    }
    return false;
  }
  // From here on resp is used without a test: this relies on Post giving a response whenever it
  // reports no error.
  print(indent(raw ? resp->RawXML : truncate(resp->XML, 1500), "  < ") + "\n");
  summary(*resp);
  return true;
}

}  // namespace

std::string probe::indent(std::string_view text, std::string_view prefix) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  bool first = true;
  for (std::string_view line : base::Split(text, "\n")) {
    // The line feed goes before every line but the first, so none trails: "a\nb\n\n" with prefix
    // "> " becomes "> a\n> b".
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += line;
  }
  return out;
}

std::string probe::truncate(std::string_view text, size_t limit) {
  // A text of exactly limit bytes passes unchanged. With limit 4000, 5000 bytes are cut to 4000
  // and the note counts 1000 more.
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}\n\u2026 ({} more bytes; re-run with --raw for all of it)", text.substr(0, limit),
                     text.size() - limit);
}

// The empty and zero defaults stand for "not given": runProbe overrides a setting only with a
// non-empty text or a number above zero, so "--port 0" equals leaving the flag out.
void probe::DefineFlags(base::FlagSet& fs, Flags& flags) {
  fs.StringVar(flags.host, "host", "", "Tally host (default: from settings)");
  fs.IntVar(flags.port, "port", 0, "Tally port (default: from settings)");
  fs.StringVar(flags.encoding, "encoding", "", "utf16le or utf8 (default: from settings)");
  fs.IntVar(flags.timeout, "timeout", 0, "seconds to wait (default: from settings)");
  fs.BoolVar(flags.raw, "raw", false, "print the full raw response body");
}

std::string probe::orNone(std::string_view text) { return text.empty() ? "(none)" : std::string(text); }

int runProbe(std::span<const std::string> flags) {
  base::FlagSet fs("probe");
  probe::Flags f;
  probe::DefineFlags(fs, f);
  // Asking for the flags' help is no failure and ends with 0; a flag that does not parse ends with
  // 2, as an unknown command does in dispatch.
  if (base::Error err = fs.Parse(flags)) return base::Is(err, base::ErrHelp()) ? 0 : 2;
  // The names bind to the members of Flags by position, so reordering that struct would silently
  // swap values of the same type, such as port and timeout.
  const auto& [host, port, encoding, timeout, raw] = f;

  auto store = config::NewStore(config::ConfigPath());
  if (base::Error err = store->Load()) {
    (void)base::WriteStderr(fmt::format("warning: could not read settings ({}); using defaults\n", err.Message()));
  }
  config::Config cfg = store->Get();
  // A time-out beyond what a duration holds (some 292 years) means no
  // time-out to speak of; it is held there rather than overflowing.
  constexpr int64_t kMaxTimeoutMS = INT64_MAX / 1'000'000;
  // The flags change only the local cfg; nothing here saves them to the store.
  if (!host.empty()) cfg.Tally.Host = host;
  if (port > 0) cfg.Tally.Port = port;
  if (!encoding.empty()) cfg.Tally.Encoding = encoding;
  // The seconds are capped before the multiplication, which therefore cannot overflow: 30 becomes
  // 30000, and anything above 9223372036 is held at that number.
  if (timeout > 0) cfg.Tally.TimeoutMS = std::min(timeout, kMaxTimeoutMS / 1000) * 1000;
  // The settings' own value has not passed the cap above, so it is held here too.
  cfg.Tally.TimeoutMS = std::min(cfg.Tally.TimeoutMS, kMaxTimeoutMS);

  // A port too large for any network (and for an int) stays too large,
  // so the probe reports it as unreachable instead of wrapping around to
  // some real port.
  auto client = tally::New(cfg.Tally.Host, cfg.Tally.Port, tally::ParseEncoding(cfg.Tally.Encoding),
                           std::chrono::milliseconds(cfg.Tally.TimeoutMS), cfg.Tally.Company);

  print("Tally probe\n");
  print(fmt::format("  target    {}\n", client->Address()));
  print(fmt::format("  encoding  {}\n", client->Encoding().String()));
  // Whole seconds, rounded down: a setting of 1500 ms shows as 1s.
  print(fmt::format("  timeout   {}s\n", cfg.Tally.TimeoutMS / 1000));
  print(fmt::format("  company   {}\n", orNone(cfg.Tally.Company)));

  struct Probe {
    std::string title;
    std::string request;
    Summary summary;
  };
  const Probe probes[] = {
      {"company probe", tally::CompanyProbeRequest(), summarizeCompanies},
      {"system period (from)", tally::SystemPeriodRequest("from"), summarizePeriod},
      {"system period (to)", tally::SystemPeriodRequest("to"), summarizePeriod},
  };
  int failed = 0;
  // A failed probe does not end the loop, so one run reports on all of them.
  for (const Probe& p : probes) {
    if (!probeOne(base::Context::Background(), *client, p.title, p.request, raw, p.summary)) failed++;
  }

  print("\n");
  if (failed > 0) {
    // The 3 is written out and must change along with the probes array.
    print(fmt::format("{} of 3 probes failed.\n", failed));
    return 1;
  }
  print("All probes succeeded. Record the field names above in docs/TALLY.md.\n");
  return 0;
}

}  // namespace cmd
