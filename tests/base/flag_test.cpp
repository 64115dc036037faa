/*
 * Drives the flag parser with word lists and checks the values stored, the words left over, the
 * error text and what gets printed. The helper parse builds a fresh flag set for each call, points
 * its output at a temporary file and returns everything in one struct. Tests that need other flags
 * set up their own set around the same Output class. Targets are bound by reference, so the
 * variables must outlive the parsing.
 */
#include "base/flag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The probe's flags, parsed from words, with what the parser wrote.
struct Parsed {
  std::string host, encoding;
  // These start different from the declared defaults of 0 and false, so a default seen later was
  // written by the flag set and not left over.
  int64_t port = -1, timeout = -1;
  bool raw = true;
  std::string err;     // Parse's error text
  bool help = false;   // Parse returned ErrHelp
  std::string output;  // what went to the output
  std::vector<std::string> rest;
};

// A temporary file for what a flag set prints (open_memstream is not on
// every platform); Text closes it and returns what was written.
class Output {
 public:
  Output() : f_(std::tmpfile()) {}
  ~Output() {
    if (f_) std::fclose(f_);
  }
  std::FILE* File() const { return f_; }
  // Flushes, then rewinds and reads from the start in pieces of up to 4096 bytes until fread gives
  // 0. The file stays open until the destructor closes it.
  std::string Text() {
    std::string out;
    std::fflush(f_);
    std::rewind(f_);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f_)) > 0;) out.append(chunk, n);
    return out;
  }

 private:
  std::FILE* f_;
};

Parsed parse(std::vector<std::string> words) {
  Parsed p;
  Output output;
  std::FILE* out = output.File();
  {
    base::FlagSet fs("probe");
    fs.SetOutput(out);
    fs.StringVar(p.host, "host", "", "Tally host (default: from settings)");
    fs.IntVar(p.port, "port", 0, "Tally port (default: from settings)");
    fs.StringVar(p.encoding, "encoding", "", "utf16le or utf8 (default: from settings)");
    fs.IntVar(p.timeout, "timeout", 0, "seconds to wait (default: from settings)");
    fs.BoolVar(p.raw, "raw", false, "print the full raw response body");
    base::Error err = fs.Parse(words);
    if (err) p.err = err.Message();
    p.help = base::Is(err, base::ErrHelp());
    // Copied out because fs, which supplies the leftover words, ends with this block.
    p.rest.assign(fs.Args().begin(), fs.Args().end());
  }
  p.output = output.Text();
  return p;
}

// Flags are listed by name, not in the order parse declares them; a switch has no type word, and
// defaults of zero, empty or false are not shown.
const std::string kListing =
    "Usage of probe:\n"
    "  -encoding string\n"
    "    \tutf16le or utf8 (default: from settings)\n"
    "  -host string\n"
    "    \tTally host (default: from settings)\n"
    "  -port int\n"
    "    \tTally port (default: from settings)\n"
    "  -raw\n"
    "    \tprint the full raw response body\n"
    "  -timeout int\n"
    "    \tseconds to wait (default: from settings)\n";

TEST(FlagSet, ReadsEveryFlagForm) {
  // The first word that is not a flag stops the parsing: "extra" and what follows go to rest, so
  // the later "-port 1" leaves port at 9001. Hex 1f is 16 + 15 = 31.
  Parsed p = parse(
      {"-host", "tally.lan", "--port=9001", "--encoding", "utf8", "-timeout=0x1f", "--raw", "extra", "-port", "1"});
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.output, "");
  EXPECT_EQ(p.host, "tally.lan");
  EXPECT_EQ(p.port, 9001);
  EXPECT_EQ(p.encoding, "utf8");
  EXPECT_EQ(p.timeout, 31);
  EXPECT_TRUE(p.raw);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"extra", "-port", "1"}));

  // Defaults when nothing is given; "--" ends the flags and is consumed; a
  // lone "-" is a word; a switch never takes the next word.
  p = parse({});
  EXPECT_EQ(p.host, "");
  EXPECT_EQ(p.port, 0);
  EXPECT_FALSE(p.raw);
  p = parse({"--", "-raw"});
  EXPECT_FALSE(p.raw);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-raw"}));
  p = parse({"-", "-raw"});
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-", "-raw"}));
  p = parse({"-raw", "false"});
  EXPECT_TRUE(p.raw);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false"}));
  // The later of two settings wins; "=" may give an empty value, and a value
  // may itself hold "=" or start with a dash.
  p = parse({"-host=a", "-host=b=c", "-encoding=", "-port", "-5"});
  EXPECT_EQ(p.host, "b=c");
  EXPECT_EQ(p.encoding, "");
  EXPECT_EQ(p.port, -5);
}

TEST(FlagSet, SwitchSpellings) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parse({std::string("-raw=") + v}).raw) << v;
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The plain -raw turns the switch on first, so false here comes from the second word and not
    // from the default.
    EXPECT_FALSE(parse({"-raw", std::string("--raw=") + v}).raw) << v;
  }
}

TEST(FlagSet, ErrorsGoToTheOutputWithTheListing) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Apart from the bad syntax rows, messages name the flag with a single dash however it was
  // typed. 9223372036854775808 is one past the int64 maximum, so it is out of range; "09" is a
  // parse error because the leading 0 means octal, which has no digit 9.
  const Case cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--Host", "x"}, "flag provided but not defined: -Host"},
      {{"-quiet=1"}, "flag provided but not defined: -quiet"},
      {{"-port", "ninety"}, "invalid value \"ninety\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-timeout", "1.5"}, "invalid value \"1.5\" for flag -timeout: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "09"}, "invalid value \"09\" for flag -port: parse error"},
      {{"-raw=yes"}, "invalid boolean value \"yes\" for -raw: parse error"},
      {{"-raw="}, "invalid boolean value \"\" for -raw: parse error"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"-raw", "--port"}, "flag needs an argument: -port"},
      {{"---host", "x"}, "bad flag syntax: ---host"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-host", "x", "-\xff"}, "flag provided but not defined: -\xff"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.words);
    EXPECT_EQ(p.err, c.message);
    EXPECT_FALSE(p.help);
    EXPECT_EQ(p.output, c.message + "\n" + kListing) << c.message;
  }
}

TEST(FlagSet, HelpWritesTheListingOnly) {
  for (const char* word : {"-h", "-help", "--h", "--help", "-help=1"}) {
    // Parsing ends at the help word, so "-nonsense" after it is never reported.
    Parsed p = parse({"-port", "1", word, "-nonsense"});
    EXPECT_TRUE(p.help) << word;
    EXPECT_EQ(p.output, kListing) << word;
  }
}

TEST(FlagSet, ListingShowsNonZeroDefaultsAndBackQuotedNames) {
  Output output;
  std::FILE* out = output.File();
  std::string s, dir;
  int64_t n = 0;
  bool v = false, x = false;
  base::FlagSet fs("tool");
  fs.SetOutput(out);
  fs.StringVar(s, "name", "a \"b\"", "who\nis asked");
  fs.StringVar(dir, "dir", "", "the `folder` to use");
  fs.IntVar(n, "n", 7, "how many");
  fs.BoolVar(v, "v", true, "verbose");
  fs.BoolVar(x, "x", false, "extra");
  fs.Usage();
  // Backquotes pick the word that stands for the value and are dropped from the text. The
  // one-letter switches keep their help on the same line after a tab, and a line break inside the
  // help is indented again.
  EXPECT_EQ(output.Text(),
            "Usage of tool:\n"
            "  -dir folder\n"
            "    \tthe folder to use\n"
            "  -n int\n"
            "    \thow many (default 7)\n"
            "  -name string\n"
            "    \twho\n"
            "    \tis asked (default \"a \\\"b\\\"\")\n"
            "  -v\tverbose (default true)\n"
            "  -x\textra\n");
  // Parse has not been called: declaring a flag is enough to store its default.
  EXPECT_EQ(s, "a \"b\"");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(v);
}

TEST(FlagSet, AFuncFlagTakesEveryValueAndMayRefuseOne) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> got;  // the values set saw, in order
    std::string err;
  };
  const Case cases[] = {
      {{"-company", "a", "--company=b", "-company", ""}, {"a", "b", ""}, ""},
      {{"-company", "a", "-company=bad", "-company", "c"},
       {"a", "bad"},
       "invalid value \"bad\" for flag -company: no such company"},
      {{"-company"}, {}, "flag needs an argument: -company"},
  };
  for (const Case& c : cases) {
    Output output;
    std::vector<std::string> got;
    base::FlagSet fs("sim");
    fs.SetOutput(output.File());
    fs.Func("company", "a company; give it again for more", [&](std::string_view v) -> base::Error {
      // The value is recorded before it is judged, so "bad" appears in got; "c" does not, because
      // the refusal ends the parsing.
      got.emplace_back(v);
      return v == "bad" ? base::New("no such company") : base::Error();
    });
    base::Error err = fs.Parse(c.words);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(
        output.Text(),
        c.err.empty() ? "" : c.err + "\nUsage of sim:\n  -company value\n    \ta company; give it again for more\n");
  }
}

TEST(FlagSet, AUsageOfItsOwnStandsInForTheListing) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"-nonsense"}, {"-h"}}) {
    Output output;
    std::string host;
    base::FlagSet fs("sim");
    fs.SetOutput(output.File());
    fs.StringVar(host, "host", "", "the host");
    // Replaces only the listing: the error line still comes first for a bad flag, and -h prints
    // this text alone.
    fs.SetUsage([&] { std::fputs("see sim --help\n", output.File()); });
    base::Error err = fs.Parse(words);
    ASSERT_TRUE(err);
    EXPECT_EQ(output.Text(),
              words[0] == "-h" ? "see sim --help\n" : "flag provided but not defined: -nonsense\nsee sim --help\n");
  }
}

TEST(ParseInt, ReadsEveryIntegerLiteralForm) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The prefix picks the base, and a bare leading 0 means octal: 017 is 1 * 8 + 7 = 15. An
  // underscore may separate digits or follow a prefix. INT64_MIN needs its own row because its
  // magnitude is one more than INT64_MAX.
  const Case ok[] = {{"0", 0},
                     {"-0", 0},
                     {"+42", 42},
                     {"0x1F", 31},
                     {"0X1f", 31},
                     {"0o17", 15},
                     {"017", 15},
                     {"0b101", 5},
                     {"1_000", 1000},
                     {"0x_1f", 31},
                     {"-9223372036854775808", INT64_MIN},
                     {"9223372036854775807", INT64_MAX}};
  // No row expects -1, so the fallback makes a failed parse show up as a mismatch.
  for (const Case& c : ok) EXPECT_EQ(base::ParseInt(c.in).value_or(-1), c.want) << c.in;
  for (const char* bad : {"", "-", "+", " 1", "1 ", "1_", "_1", "0b", "0b2", "0o8", "1e3", "--1", "0x1g"}) {
    auto r = base::ParseInt(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "parse error") << bad;
  }
  // One below INT64_MIN: well formed, so the error is about range and not syntax.
  auto r = base::ParseInt("-9223372036854775809");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "value out of range");
}

}  // namespace
