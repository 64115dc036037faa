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
#include "base/text.h"
#include "common/options.h"
#include "sim.h"

namespace {

constexpr std::string_view kProgram = "tally-sim";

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
  std::optional<std::string> guid, booksFrom, lastVoucherDate, altMstID, altVchID;
};

// "NAME|key=value|..."; an unknown key is a usage error.
CompanyFlag parseCompany(std::string_view spec) {
  std::vector<std::string_view> parts = base::Split(spec, "|");
  CompanyFlag c;
  c.name = std::string(parts.at(0));
  if (c.name.empty()) usageError("--company needs a name");
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) usageError(fmt::format("--company: {} is no key=value field", parts[i]));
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
      usageError(fmt::format("--company: unknown field {}", key));
    }
  }
  return c;
}

struct Flags {
  sim::Config cfg;
  int port = 0;
};

Flags parseFlags(int argc, char** argv) {
  Flags f;
  bool noCompanies = false;
  std::string booksFrom = "20240401";
  std::string lastVoucherDate = "20250331";
  int others = 0;
  std::vector<CompanyFlag> companies;
  simtool::Options opts(kProgram, argc, argv);
  while (opts.Next()) {
    const std::string_view arg = opts.Name();
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (arg == "--port") {
      f.port = static_cast<int>(opts.Number(0, 65535));
    } else if (arg == "--encoding") {
      std::string e = opts.Value();
      if (e != "utf16le" && e != "utf8") usageError(fmt::format("--encoding: {} is neither utf16le nor utf8", e));
      f.cfg.encoding = tally::Encoding(e);
    } else if (arg == "--bom") {
      opts.Switch();
      f.cfg.bom = true;
    } else if (arg == "--company") {
      companies.push_back(parseCompany(opts.Value()));
    } else if (arg == "--no-companies") {
      opts.Switch();
      noCompanies = true;
    } else if (arg == "--active") {
      if (!f.cfg.active) f.cfg.active.emplace();
      f.cfg.active->insert(opts.Value());
    } else if (arg == "--books-from") {
      booksFrom = opts.Value();
    } else if (arg == "--last-voucher-date") {
      lastVoucherDate = opts.Value();
    } else if (arg == "--alt-ids") {
      std::string m = opts.Value();
      if (m == "short") {
        f.cfg.altIDs = sim::AltIDs::Short;
      } else if (m == "long") {
        f.cfg.altIDs = sim::AltIDs::Long;
      } else if (m == "none") {
        f.cfg.altIDs = sim::AltIDs::None;
      } else {
        usageError(fmt::format("--alt-ids: {} is none of short, long, none", m));
      }
    } else if (arg == "--name-attr") {
      opts.Switch();
      f.cfg.nameAttr = true;
    } else if (arg == "--period-from") {
      f.cfg.periodFrom = opts.Value();
    } else if (arg == "--period-to") {
      f.cfg.periodTo = opts.Value();
    } else if (arg == "--answer-file") {
      f.cfg.other = sim::Other::File;
      f.cfg.answerFile = opts.Value();
      ++others;
    } else if (arg == "--answer-size") {
      f.cfg.other = sim::Other::Size;
      f.cfg.answerSize = opts.Number(0, 1LL << 30);
      ++others;
    } else if (arg == "--echo") {
      opts.Switch();
      f.cfg.other = sim::Other::Echo;
      ++others;
    } else if (arg == "--malform") {
      const std::string list = opts.Value();
      for (std::string_view m : base::Split(list, ",")) {
        if (m != "bom" && m != "controls" && m != "refs" && m != "amp") {
          usageError(fmt::format("--malform: {} is none of bom, controls, refs, amp", m));
        }
        f.cfg.malform.emplace(m);
      }
    } else if (arg == "--status") {
      f.cfg.status = static_cast<int>(opts.Number(100, 999));
    } else if (arg == "--line-error") {
      f.cfg.lineError = opts.Value();
      if (f.cfg.lineError.empty()) usageError("--line-error needs a text");
    } else if (arg == "--hang") {
      opts.Switch();
      f.cfg.hang = true;
    } else if (arg == "--close-after-request") {
      opts.Switch();
      f.cfg.closeAfterRequest = true;
    } else if (arg == "--close-mid-answer") {
      opts.Switch();
      f.cfg.closeMidAnswer = true;
    } else if (arg == "--delay") {
      f.cfg.delay = std::chrono::milliseconds(opts.Number(0, 3600000));
    } else if (arg == "--gzip") {
      opts.Switch();
      f.cfg.gzip = true;
    } else if (arg == "--record-dir") {
      f.cfg.recordDir = opts.Value();
    } else if (arg == "--verbose" || arg == "-v") {
      opts.Switch();
      f.cfg.verbose = true;
    } else {
      usageError(fmt::format("unknown option {}", arg));
    }
  }
  if (others > 1) usageError("give at most one of --answer-file, --answer-size and --echo");
  if (noCompanies) {
    if (!companies.empty()) usageError("--no-companies and --company exclude each other");
  } else if (companies.empty()) {
    companies.push_back({.name = "Sim Traders Pvt Ltd"});
  }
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

int main(int argc, char** argv) {
  Flags flags = parseFlags(argc, argv);

  if (!flags.cfg.recordDir.empty()) {
    if (base::Error err = base::MkdirAll(flags.cfg.recordDir, 0755)) {
      fmt::print(stderr, "tally-sim: {}\n", err.Message());
      return 1;
    }
  }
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
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim::Server server(flags.cfg, std::move(*answers));
  base::Result<int> port = server.Start(flags.port);
  if (!port) {
    fmt::print(stderr, "tally-sim: {}\n", port.error().Message());
    return 1;
  }
  fmt::print("listening on http://127.0.0.1:{}\n", *port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
