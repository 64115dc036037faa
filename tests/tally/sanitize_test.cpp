#include "tally/sanitize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tally/sanitize_internal.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Sanitize, LeavesGoodAnswersAloneButForTrimming) {
  const std::string good = "<ENVELOPE><A x=\"1\">Tom &amp; Jerry &lt;3 &nbsp; &#65; \xE2\x82\xB9</A></ENVELOPE>";
  auto got = tally::Sanitize(" \r\n\t" + good + "\n\xE3\x80\x80");  // U+3000 is white space too
  EXPECT_EQ(got.text, good);
  EXPECT_THAT(got.notes, IsEmpty());
}

TEST(Sanitize, RepairsEachFaultWithItsNote) {
  struct Case {
    std::string in, want;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"Fish & Chips", "Fish &amp; Chips", {"escaped 1 bare \"&\" into \"&amp;\""}},
      {"\xEF\xBB\xBF<A/>", "<A/>", {"stripped leading BOM"}},
      // Only one mark goes; the second stays.
      {"\xEF\xBB\xBF\xEF\xBB\xBF<A/>", "\xEF\xBB\xBF<A/>", {"stripped leading BOM"}},
      {"a\x01"
       "b\tc\x7F"
       "d\xC2\x85"
       "e",
       "ab\tcd\xC2\x85"
       "e",
       {"stripped 2 control character(s)"}},
      {"<A>&#4;x&#x1F;</A>", "<A>x</A>", {"stripped 2 illegal character reference(s) (e.g. &#4;)"}},
      {"   \n\t ", "", {}},
      {"", "", {}},
      // Bytes that are not UTF-8 become U+FFFD and are not counted.
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       {}},
      {"\xEF\xBB\xBF \x04<A>&#4;R&D</A>\x00"s,
       "<A>R&amp;D</A>",
       {"stripped leading BOM", "stripped 2 control character(s)",
        "stripped 1 illegal character reference(s) (e.g. &#4;)", "escaped 1 bare \"&\" into \"&amp;\""}},
  };
  for (const Case& c : cases) {
    auto got = tally::Sanitize(c.in);
    EXPECT_EQ(got.text, c.want) << c.in;
    EXPECT_EQ(got.notes, c.notes) << c.in;
  }
}

TEST(Sanitize, StripsControlsBeforeJudgingReferences) {
  // The control character sits inside what becomes a reference once it is gone.
  auto got = tally::Sanitize(
      "&#\x01"
      "4;");
  EXPECT_EQ(got.text, "");
  EXPECT_THAT(got.notes,
              ElementsAre("stripped 1 control character(s)", "stripped 1 illegal character reference(s) (e.g. &#4;)"));
}

TEST(FixAmpersands, JudgesEachReference) {
  struct Case {
    std::string in, want;
    size_t removed, escaped;
  };
  const std::string letters31(31, 'a');
  const Case cases[] = {
      // Named references are never judged, defined or not.
      {"&amp;&lt;&gt;&nbsp;&quot;&apos;", "&amp;&lt;&gt;&nbsp;&quot;&apos;", 0, 0},
      {"&#4;&#x1F;&#xD800;&#x110000;&#xFFFE;&#99999999999;&#0;", "", 7, 0},
      {"&#9;&#10;&#65;&#x1F600;&#X41;&#13;&#xFFFD;&#x10FFFF;", "&#9;&#10;&#65;&#x1F600;&#X41;&#13;&#xFFFD;&#x10FFFF;",
       0, 0},
      {"&#;&#x;&#12&a_b;", "&amp;#;&amp;#x;&amp;#12&amp;a_b;", 0, 4},
      {"&" + letters31 + ";", "&" + letters31 + ";", 0, 0},
      {"&" + letters31 + "a;", "&amp;" + letters31 + "a;", 0, 1},
      {"a&&b&", "a&amp;&amp;b&amp;", 0, 3},
      {"&1a;&-x;&", "&amp;1a;&amp;-x;&amp;", 0, 3},
      {"&#2147483647;&#2147483648;", "", 2, 0},  // the largest int32 and one past it
  };
  for (const Case& c : cases) {
    auto got = tally::fixAmpersands(c.in);
    EXPECT_EQ(got.text, c.want) << c.in;
    EXPECT_EQ(got.referencesRemoved, c.removed) << c.in;
    EXPECT_EQ(got.ampersandsEscaped, c.escaped) << c.in;
  }
}

TEST(ScanReference, FindsReferencesUpToTheCap) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"&amp;rest", "&amp;"},
      {"&a;", "&a;"},
      {"&a", ""},
      {"&;", ""},
      {"x&a;", ""},  // must start at the ampersand
      {"&#65;x", "&#65;"},
      {"&#x4a;", "&#x4a;"},
      {"&#X4A;", "&#X4A;"},
      {"&#xg;", ""},
      {"&#a;", ""},
      {"&a.b;", ""},
      {"&" + std::string(31, 'z') + ";", "&" + std::string(31, 'z') + ";"},
      {"&" + std::string(32, 'z') + ";", ""},
      {"&#" + std::string(30, '1') + ";", "&#" + std::string(30, '1') + ";"},
      {"&#" + std::string(31, '1') + ";", ""},
      {"&#x" + std::string(29, 'f') + ";", "&#x" + std::string(29, 'f') + ";"},
      {"&#x" + std::string(30, 'f') + ";", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tally::scanReference(c.in), c.want) << c.in;
}

TEST(ReferenceCodePoint, ParsesSigned32Bit) {
  struct Case {
    std::string in;
    int32_t want;
    bool numeric;
  };
  const Case cases[] = {
      {"&#65;", 65, true},         {"&#x41;", 65, true},       {"&#X1f600;", 0x1F600, true},
      {"&#0000065;", 65, true},    {"&amp;", 0, false},        {"&#2147483647;", 2147483647, true},
      {"&#2147483648;", -1, true}, {"&#x80000000;", -1, true}, {"&#99999999999999999999;", -1, true},
  };
  for (const Case& c : cases) {
    auto got = tally::referenceCodePoint(c.in);
    EXPECT_EQ(got.codePoint, c.want) << c.in;
    EXPECT_EQ(got.numeric, c.numeric) << c.in;
  }
}

TEST(LegalXMLChar, IsTheCharProduction) {
  for (int32_t ok : {0x9, 0xA, 0xD, 0x20, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x10FFFF}) {
    EXPECT_TRUE(tally::legalXMLChar(ok)) << ok;
  }
  for (int32_t bad : {-1, 0, 0x8, 0xB, 0x1F, 0xD800, 0xDFFF, 0xFFFE, 0xFFFF, 0x110000}) {
    EXPECT_FALSE(tally::legalXMLChar(bad)) << bad;
  }
}

}  // namespace
