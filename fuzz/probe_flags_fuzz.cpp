// The probe's command line, any words (the input cut at NUL bytes): an
// error with one of the flag parser's messages followed by the usage
// listing, help with the listing alone, or values that the canonical
// "-name=value" form of the same flags sets again, and words after the
// flags handed back untouched. Whole numbers agree with the standard
// library wherever both read them.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "check.h"
#include "input.h"
#include "probe.h"

namespace {

// More words than any command line the probe is given.
constexpr size_t kMaxWords = 64;

// Where the parser writes, read back after each parse.
std::FILE* output() {
  static std::FILE* f = std::tmpfile();
  FUZZ_CHECK(f != nullptr);
  return f;
}

struct Parsed {
  base::Error err;
  std::string printed;
  std::vector<std::string> rest;
  cmd::probe::Flags flags;
};

Parsed parse(const std::vector<std::string>& words) {
  std::FILE* f = output();
  std::rewind(f);
  Parsed p;
  base::FlagSet fs("probe");
  fs.SetOutput(f);
  cmd::probe::DefineFlags(fs, p.flags);
  p.err = fs.Parse(words);
  p.rest.assign(fs.Args().begin(), fs.Args().end());
  std::fflush(f);
  long n = std::ftell(f);
  std::rewind(f);
  p.printed.resize(static_cast<size_t>(n));
  FUZZ_CHECK(std::fread(p.printed.data(), 1, p.printed.size(), f) == p.printed.size());
  return p;
}

const std::string& listing() {
  static const std::string text = [] {
    Parsed p = parse({"-help"});
    FUZZ_CHECK(base::Is(p.err, base::ErrHelp()));
    return p.printed;
  }();
  return text;
}

bool knownMessage(std::string_view m) {
  for (std::string_view prefix : {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
                                  "invalid value \"", "invalid boolean value \""}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

// Plain decimal, which ParseInt and from_chars read alike.
bool plainDecimal(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return s == "0" || s[0] != '0';
}

void checkNumber(const std::string& word) {
  base::Result<int64_t> v = base::ParseInt(word);
  if (v) {
    base::Result<int64_t> again = base::ParseInt(std::to_string(*v));
    FUZZ_CHECK(again.has_value() && *again == *v);
  } else {
    FUZZ_CHECK(v.error().Message() == "parse error" || v.error().Message() == "value out of range");
  }
  if (!plainDecimal(word)) return;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec == std::errc::result_out_of_range) {
    FUZZ_CHECK(!v && v.error().Message() == "value out of range");
  } else {
    FUZZ_CHECK(v.has_value() && *v == n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = fuzz::Pieces(fuzz::Text(data, size), kMaxWords);
  // No word of a command line holds a NUL: the last one ends at the first.
  words.back().resize(std::min(words.back().find('\0'), words.back().size()));
  for (const std::string& w : words) checkNumber(w);

  Parsed p = parse(words);
  if (base::Is(p.err, base::ErrHelp())) {
    FUZZ_CHECK(p.printed == listing());
    return 0;
  }
  if (p.err) {
    const std::string message = p.err.Message();
    FUZZ_CHECK(knownMessage(message));
    FUZZ_CHECK(p.printed == message + "\n" + listing());
    return 0;
  }
  FUZZ_CHECK(p.printed.empty());
  FUZZ_CHECK(p.rest.size() <= words.size());
  FUZZ_CHECK(std::equal(p.rest.begin(), p.rest.end(), words.end() - static_cast<std::ptrdiff_t>(p.rest.size())));

  const cmd::probe::Flags& f = p.flags;
  Parsed canon = parse({"-host=" + f.host, "--port=" + std::to_string(f.port), "-encoding", f.encoding, "--timeout",
                        std::to_string(f.timeout), f.raw ? "-raw" : "-raw=false", "--", "-x"});
  FUZZ_CHECK(!canon.err && canon.printed.empty());
  FUZZ_CHECK(canon.flags.host == f.host && canon.flags.port == f.port && canon.flags.encoding == f.encoding &&
             canon.flags.timeout == f.timeout && canon.flags.raw == f.raw);
  FUZZ_CHECK(canon.rest == std::vector<std::string>{"-x"});
  return 0;
}
