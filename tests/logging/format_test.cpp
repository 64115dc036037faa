/*
 * Pins the exact text of log lines: time in the local zone with milliseconds, level, message, then
 * the attributes in the order given, repeated keys included. The helper line() builds a Record at
 * one fixed instant for FormatLine, and typed values are also checked alone through AppendTo and
 * Text. A ZoneGuard comes first in each test, since the expected times depend on the zone.
 */
#include <gtest/gtest.h>

#include "logging/handler.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMarch1 = 1772355600;  // 2026-03-01T09:00:00Z

std::string line(std::string_view msg, std::initializer_list<logging::Attr> attrs,
                 logging::Level level = logging::Level::Info) {
  // 5123456ns is 5.123456 ms, which the line cuts to .005.
  base::Time t(std::chrono::seconds(kMarch1) + 5123456ns);
  return logging::FormatLine(
      logging::Record{t, level, msg, std::span<const logging::Attr>(attrs.begin(), attrs.size())});
}

TEST(FormatLine, WritesTheKeyValueLine) {
  // POSIX zone strings count hours west of Greenwich, so -5:30 lies ahead of UTC and 09:00Z is
  // written 14:30+05:30.
  ZoneGuard zone("XYZ-5:30");
  EXPECT_EQ(line("config UI listening", {{"url", "http://127.0.0.1:9765"}}),
            "time=2026-03-01T14:30:00.005+05:30 level=INFO msg=\"config UI listening\" url=http://127.0.0.1:9765\n");
  EXPECT_EQ(line("x", {}, logging::Level::Debug), "time=2026-03-01T14:30:00.005+05:30 level=DEBUG msg=x\n");
  ZoneGuard utc("UTC0");
  EXPECT_EQ(line("stop", {{"a", 1}, {"a", 2}}, logging::Level::Error),
            "time=2026-03-01T09:00:00.005Z level=ERROR msg=stop a=1 a=2\n");
}

TEST(FormatLine, QuotesOnlyWhatNeedsIt) {
  ZoneGuard utc("UTC0");
  struct Case {
    std::string value;
    std::string want;
  };
  // The no-break space literal is split in two because a hex escape swallows every hex digit after
  // it, and the b of "break" is one.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak", R"("line\nbreak")"},  // no forged lines
      {"del\x7f", R"("del\x7f")"},
      {"C:\\ProgramData\\QuillmereTallyAgent", "C:\\ProgramData\\QuillmereTallyAgent"},  // backslash alone: bare
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},                             // a space character
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},  // does not print
      {"bad\xff", R"("bad\xff")"},                        // not UTF-8
      {"<&>", "<&>"},
  };
  for (const Case& c : cases) {
    std::string got = line("m", {{"k", c.value}});
    EXPECT_EQ(got, "time=2026-03-01T09:00:00.005Z level=INFO msg=m k=" + c.want + "\n") << c.want;
  }
  // Keys follow the same quoting rule as values: an empty one becomes "" and one with a space is
  // quoted.
  EXPECT_EQ(line("", {{"", "v"}, {"my key", "v"}}),
            "time=2026-03-01T09:00:00.005Z level=INFO msg=\"\" \"\"=v \"my key\"=v\n");
}

TEST(FormatLine, TypedValues) {
  ZoneGuard zone("XYZ-5:30");
  struct Case {
    logging::Value value;
    std::string inLine;
    // Unlike the line's form, this one is never quoted, and a time drops its trailing zeros: .250
    // becomes .25.
    std::string inRing;
  };
  base::Time at(std::chrono::seconds(kMarch1) + 250ms);
  // Floats take the shortest digits, with an exponent from 1e6 up and below 0.0001, so 100000
  // stays plain.
  const Case cases[] = {
      {42, "42", "42"},
      {-7L, "-7", "-7"},
      {uint64_t{18446744073709551615u}, "18446744073709551615", "18446744073709551615"},
      {true, "true", "true"},
      {false, "false", "false"},
      {2.5, "2.5", "2.5"},
      {0.1, "0.1", "0.1"},
      {100000.0, "100000", "100000"},
      {1e6, "1e+06", "1e+06"},
      {123456789.0, "1.23456789e+08", "1.23456789e+08"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {-0.0, "-0", "-0"},
      {1e100, "1e+100", "1e+100"},
      {90s, "1m30s", "1m30s"},
      {250ms, "250ms", "250ms"},
      {std::chrono::nanoseconds(0), "0s", "0s"},
      {base::New("dial tcp: connection refused"), R"("dial tcp: connection refused")", "dial tcp: connection refused"},
      {base::New("eof"), "eof", "eof"},
      {base::Error(), "<nil>", "<nil>"},
      {at, "2026-03-01T14:30:00.250+05:30", "2026-03-01T14:30:00.25+05:30"},
      {std::string("two words"), R"("two words")", "two words"},
  };
  for (const Case& c : cases) {
    std::string got;
    c.value.AppendTo(got);
    EXPECT_EQ(got, c.inLine);
    EXPECT_EQ(c.value.Text(), c.inRing);
  }
}

}  // namespace
