// tally-sim: a small real HTTP server that stands in for Tally's XML gateway
// on a loopback port, for tests, benchmarks and the demo.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/flag.h"
#include "base/text.h"
#include "common/options.h"
#include "sim.h"

namespace {

constexpr std::string_view kProgram = "tally-sim";

// parseFlags registers its flags with empty help strings, so this text is where options are
// described. A new flag or a changed default has to be edited here by hand as well.
constexpr const char* kHelp = R"(usage: tally-sim --port N [options]

A stand-in for Tally's XML gateway on 127.0.0.1. It answers the company list
request (the CompanyProbe collection) and the $$SystemPeriodFrom and
$$SystemPeriodTo functions the way the gateway does, and any other request
with a configurable answer. At start it prints "listening on
http://127.0.0.1:PORT" on one line. It stops on SIGINT or SIGTERM.

options:
  --port N                port to listen on; 0 picks a free one (default 0)
  --encoding E            utf16le (default) or utf8: how answers are written
  --bom                   lead every answer with a byte-order mark
                          (FF FE in UTF-16, EF BB BF in UTF-8)

the company list:
  --company SPEC          a company; repeat for more. SPEC is the name,
                          optionally followed by |key=value fields with the
                          keys guid, books_from, last_voucher_date, alt_mst_id
                          and alt_vch_id, e.g. 'Acme Ltd|alt_mst_id=42'.
                          Unset fields get made-up values. Without any
                          --company one company, "Sim Traders Pvt Ltd", is listed
  --no-companies          list no company at all (no company loaded)
  --active NAME           a company whose ISACTIVE is Yes; repeat for more
                          (default: the first; a name not in the list: none)
  --books-from DATE       default BOOKSFROM (default 20240401)
  --last-voucher-date D   default LASTVOUCHERDATE (default 20250331)
  --alt-ids MODE          short: ALTMSTID/ALTVCHID (default); long:
                          ALTMASTERID/ALTVOUCHERID; none: left out
  --name-attr             give the name only as the NAME attribute of
                          COMPANY, without a NAME element

the system period functions:
  --period-from TEXT      RESULT of $$SystemPeriodFrom (default 20240401)
  --period-to TEXT        RESULT of $$SystemPeriodTo (default 20250331)

any other request (one of these; default: an empty ENVELOPE):
  --answer-file FILE      answer with FILE's bytes, unchanged
  --answer-size BYTES     answer with an XML-like export of exactly BYTES
                          bytes in the answer encoding
  --echo                  answer with the request's own body and Content-Type
  A request with the header X-Sim-Answer-Size: N (0 to 268435456) is answered
  with an XML-like export of exactly N bytes whichever of these is chosen,
  so that one simulator gives answers of many sizes.

faults:
  --malform LIST          damage the answers the simulator writes itself
                          (not --answer-file, --answer-size or --echo) with
                          any of bom,controls,refs,amp: a U+FEFF before the
                          text, control characters, a reference to a character
                          XML forbids (&#4;), a bare ampersand
  --status N              the HTTP status of every answer (default 200)
  --line-error TEXT       answer every request with an envelope whose
                          LINEERROR holds TEXT
  --hang                  read the request, then never answer; hold the
                          connection until the client gives up
  --close-after-request   read the request, then close without answering
  --close-mid-answer      send the head and half the body, then close
  --delay MS              wait MS milliseconds before answering
  --gzip                  compress answers with gzip when the request asks for it

recording:
  --record-dir DIR        write every request into DIR (created if needed) as
                          NNNN.body (the body bytes) and NNNN.headers (the
                          request line and header lines exactly as received,
                          up to the blank line), numbered from 0001, before
                          answering; NNNN.headers is written last
  --verbose               print one line per request to standard output
  --help                  this text

Not listening at all is simply a free port with nothing on it.
)";

// Exits with status 2 on a bad command line.
[[noreturn]] void usageError(std::string_view message) { simtool::UsageError(kProgram, message); }

// One --company: the name and the fields given; the rest are made up later.
struct CompanyFlag {
  std::string name;
  // An unset optional differs from an empty value: 'Acme|guid=' lists the company with an empty
  // GUID, while 'Acme' gets a made-up one in parseFlags.
  std::optional<std::string> guid, booksFrom, lastVoucherDate, altMstID, altVchID;
};

// "NAME|key=value|..."; an unknown key is an error.
base::Result<CompanyFlag> parseCompany(std::string_view spec) {
  // 'Acme Ltd|alt_mst_id=42' splits into the name "Acme Ltd" and one field. The bar cannot be
  // escaped, so neither a name nor a value can hold one.
  std::vector<std::string_view> parts = base::Split(spec, "|");
  CompanyFlag c;
  c.name = std::string(parts.at(0));
  if (c.name.empty()) return std::unexpected(base::New("needs a name"));
  for (size_t i = 1; i < parts.size(); ++i) {
    // The first equals sign alone separates key and value, so 'guid=a=b' sets the GUID to "a=b". A
    // key given twice keeps its last value.
    const size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) return std::unexpected(base::Errorf("{} is no key=value field", parts[i]));
    const std::string_view key = parts[i].substr(0, eq);
    std::string value(parts[i].substr(eq + 1));
    if (key == "guid") {
      c.guid = value;
    } else if (key == "books_from") {
      c.booksFrom = value;
    } else if (key == "last_voucher_date") {
      c.lastVoucherDate = value;
    } else if (key == "alt_mst_id") {
      c.altMstID = value;
    } else if (key == "alt_vch_id") {
      c.altVchID = value;
    } else {
      return std::unexpected(base::Errorf("unknown field {}", key));
    }
  }
  return c;
}

// The port stays outside the server's configuration because main hands it to Start separately.
struct Flags {
  sim::Config cfg;
  int port = 0;
};

// Works in two stages: callbacks gather raw values while Parse runs, then everything that depends
// on more than one flag is settled. This makes the order of flags on the command line irrelevant,
// so a --books-from after a --company still fills in that company's date.
Flags parseFlags(int argc, char** argv) {
  Flags f;
  // simtool::Number range-checks into 64-bit variables, so these stand in for the int and
  // millisecond fields until parsing is over. Their initial values are the defaults when a flag is
  // absent.
  int64_t port = 0, status = 200, delay = 0, answerSize = 0;
  bool noCompanies = false, echo = false;
  std::string booksFrom = "20240401";
  std::string lastVoucherDate = "20250331";
  // Counts uses of the answer-mode flags, so giving --answer-file twice is refused just as mixing
  // two modes is.
  int others = 0;
  std::vector<CompanyFlag> companies;

  base::FlagSet fs(std::string{kProgram});
  fs.Func("port", "", simtool::Number(port, 0, 65535));
  // The callbacks capture locals by reference and run inside Parse, so they must not be kept
  // beyond this function.
  fs.Func("encoding", "", [&](std::string_view e) -> base::Error {
    if (e != "utf16le" && e != "utf8") return base::New("neither utf16le nor utf8");
    f.cfg.encoding = tally::Encoding(std::string(e));
    return {};
  });
  fs.BoolVar(f.cfg.bom, "bom", false, "");
  fs.Func("company", "", [&](std::string_view spec) -> base::Error {
    base::Result<CompanyFlag> c = parseCompany(spec);
    if (!c) return c.error();
    companies.push_back(std::move(*c));
    return {};
  });
  fs.BoolVar(noCompanies, "no-companies", false, "");
  fs.Func("active", "", [&](std::string_view name) -> base::Error {
    // The set comes into being with the first --active. Without it CompaniesXML marks the first
    // company active; with it only listed names count, so a name that matches nothing leaves no
    // company active.
    if (!f.cfg.active) f.cfg.active.emplace();
    f.cfg.active->insert(std::string(name));
    return {};
  });
  fs.StringVar(booksFrom, "books-from", booksFrom, "");
  fs.StringVar(lastVoucherDate, "last-voucher-date", lastVoucherDate, "");
  fs.Func("alt-ids", "", [&](std::string_view m) -> base::Error {
    if (m == "short") {
      f.cfg.altIDs = sim::AltIDs::Short;
    } else if (m == "long") {
      f.cfg.altIDs = sim::AltIDs::Long;
    } else if (m == "none") {
      f.cfg.altIDs = sim::AltIDs::None;
    } else {
      return base::New("none of short, long, none");
    }
    return {};
  });
  fs.BoolVar(f.cfg.nameAttr, "name-attr", false, "");
  fs.StringVar(f.cfg.periodFrom, "period-from", f.cfg.periodFrom, "");
  fs.StringVar(f.cfg.periodTo, "period-to", f.cfg.periodTo, "");
  fs.Func("answer-file", "", [&](std::string_view file) -> base::Error {
    f.cfg.other = sim::Other::File;
    f.cfg.answerFile = std::string(file);
    ++others;
    return {};
  });
  // The range check is held in a variable because the flag's own callback must also switch the
  // answer mode, which it does only after the number was accepted. The upper bound is 1073741824
  // bytes.
  const auto size = simtool::Number(answerSize, 0, int64_t{1} << 30);
  fs.Func("answer-size", "", [&](std::string_view text) -> base::Error {
    if (base::Error err = size(text)) return err;
    f.cfg.other = sim::Other::Size;
    f.cfg.answerSize = answerSize;
    ++others;
    return {};
  });
  fs.BoolVar(echo, "echo", false, "");
  fs.Func("malform", "", [&](std::string_view list) -> base::Error {
    // Names are checked here because damage() merely looks for the ones it knows and would
    // silently ignore a misspelt one. The order of the list has no effect, since damage() applies
    // them in a fixed order.
    for (std::string_view m : base::Split(list, ",")) {
      if (m != "bom" && m != "controls" && m != "refs" && m != "amp") {
        return base::Errorf("{} is none of bom, controls, refs, amp", m);
      }
      f.cfg.malform.emplace(m);
    }
    return {};
  });
  fs.Func("status", "", simtool::Number(status, 100, 999));
  fs.Func("line-error", "", [&](std::string_view text) -> base::Error {
    // An empty lineError means the fault is off in MakeAnswers and in Server::answer, so an empty
    // text could not take effect and is refused.
    if (text.empty()) return base::New("needs a text");
    f.cfg.lineError = std::string(text);
    return {};
  });
  fs.BoolVar(f.cfg.hang, "hang", false, "");
  fs.BoolVar(f.cfg.closeAfterRequest, "close-after-request", false, "");
  fs.BoolVar(f.cfg.closeMidAnswer, "close-mid-answer", false, "");
  // In milliseconds, so the longest delay is one hour.
  fs.Func("delay", "", simtool::Number(delay, 0, 3600000));
  fs.BoolVar(f.cfg.gzip, "gzip", false, "");
  fs.StringVar(f.cfg.recordDir, "record-dir", "", "");
  fs.BoolVar(f.cfg.verbose, "verbose", false, "");
  // A second, short name for the same variable.
  fs.BoolVar(f.cfg.verbose, "v", false, "");
  // Runs the callbacks above. Everything below reads their results and has to stay after this
  // call, as the locals hold just their defaults until then.
  simtool::Parse(fs, kHelp, argc, argv);

  // The ranges checked during parsing, 0 to 65535 and 100 to 999, fit an int, so these casts lose
  // nothing.
  f.port = static_cast<int>(port);
  f.cfg.status = static_cast<int>(status);
  f.cfg.delay = std::chrono::milliseconds(delay);
  // A boolean flag has no callback to set the mode, so --echo is turned into one here, before the
  // count is judged.
  if (echo) {
    f.cfg.other = sim::Other::Echo;
    ++others;
  }
  if (others > 1) usageError("give at most one of --answer-file, --answer-size and --echo");
  if (noCompanies) {
    if (!companies.empty()) usageError("--no-companies and --company exclude each other");
  } else if (companies.empty()) {
    // Only the name is set; the loop below fills in the rest just as for a --company without
    // fields.
    companies.push_back({.name = "Sim Traders Pvt Ltd"});
  }
  // Made-up values derive from the position, so they differ between companies and stay the same
  // from run to run. The first company gets the GUID 00000001-51a0-4c0d-8e1f-000000005ee0, master
  // ID 107 and voucher ID 1042; the second gets 207 and 2042. Dates fall back to --books-from and
  // --last-voucher-date, which is why this waits until parsing is done.
  for (size_t i = 0; i < companies.size(); ++i) {
    const CompanyFlag& c = companies[i];
    f.cfg.companies.push_back({
        .name = c.name,
        .guid = c.guid.value_or(fmt::format("{:08x}-51a0-4c0d-8e1f-{:012x}", i + 1, 0x5ee0 + i)),
        .booksFrom = c.booksFrom.value_or(booksFrom),
        .lastVoucherDate = c.lastVoucherDate.value_or(lastVoucherDate),
        .altMstID = c.altMstID.value_or(std::to_string(100 * (i + 1) + 7)),
        .altVchID = c.altVchID.value_or(std::to_string(1000 * (i + 1) + 42)),
    });
  }
  return f;
}

}  // namespace

// Does all that can fail on bad input before it listens, so a caller that sees the "listening"
// line knows the record directory and the answers are ready. Failures at this stage exit with
// status 1.
int main(int argc, char** argv) {
  Flags flags = parseFlags(argc, argv);

  if (!flags.cfg.recordDir.empty()) {
    // Created up front so that an unusable directory ends the program here instead of showing up
    // as an error on each request.
    if (base::Error err = base::MkdirAll(flags.cfg.recordDir, 0755)) {
      fmt::print(stderr, "tally-sim: {}\n", err.Message());
      return 1;
    }
  }
  // The reply bodies are built once and reused for every connection. An --answer-file that cannot
  // be read is reported here, before a port is opened.
  base::Result<sim::Answers> answers = sim::MakeAnswers(flags.cfg);
  if (!answers) {
    fmt::print(stderr, "tally-sim: {}\n", answers.error().Message());
    return 1;
  }

  // SIGINT and SIGTERM are taken by the main thread alone: every other
  // thread starts with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit the mask of the thread that starts them, so this has to come before
  // server.Start. It is also what lets sigwait below receive the signals instead of their default
  // action ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a closed pipe or socket then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  sim::Server server(flags.cfg, std::move(*answers));
  // The returned port is the one really bound, which matters when 0 was asked for.
  base::Result<int> port = server.Start(flags.port);
  if (!port) {
    fmt::print(stderr, "tally-sim: {}\n", port.error().Message());
    return 1;
  }
  fmt::print("listening on http://127.0.0.1:{}\n", *port);
  // Standard output is buffered in full when it goes to a pipe, so without the flush a parent
  // process waiting for this line would not get it.
  std::fflush(stdout);

  int sig = 0;
  // Blocks until a stop signal arrives. Stop then runs as ordinary code on this thread, not in a
  // signal handler, so it may take locks and join threads.
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
