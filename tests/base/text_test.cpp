#include "base/text.h"
#include "base/utf16.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(Quote, EscapesQuotesControlsAndInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"console", R"("console")"},
      {"--console", R"("--console")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},                         // not UTF-8
      {"a\xe2\x82", R"("a\xe2\x82")"},               // truncated sequence: each byte alone
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // an encoded surrogate is not UTF-8
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // é prints as itself
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space does not print
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji prints
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},       // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD prints
  };
  for (const Case& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, WritesGoDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {40s, "40s"},
      {5min, "5m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want) << c.want;
}

TEST(Round, HalvesGoAwayFromZero) {
  EXPECT_EQ(base::Round(1499us, 1ms), 1ms);
  EXPECT_EQ(base::Round(1500us, 1ms), 2ms);
  EXPECT_EQ(base::Round(-1500us, 1ms), -2ms);
  EXPECT_EQ(base::Round(7199999ms, 1s), 7200s);
  EXPECT_EQ(base::Round(123ms, 0ms), 123ms);
}

TEST(Unicode, PredicatesAndCase) {
  EXPECT_TRUE(base::IsSpace(U'\u3000'));
  EXPECT_TRUE(base::IsSpace(U'\u0085'));
  EXPECT_FALSE(base::IsSpace(U'\u200b'));
  EXPECT_EQ(base::TrimSpace("\xc2\xa0 x y \t\n\xe3\x80\x80"), "x y");
  EXPECT_EQ(base::TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(base::TrimSpace("   "), "");
  EXPECT_EQ(base::ToUpper("name\xc3\xa9"), "NAME\xc3\x89");
  EXPECT_TRUE(base::EqualFold("body", "BODY"));
  EXPECT_TRUE(base::EqualFold("\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"));
  EXPECT_TRUE(base::EqualFold("k", "\xe2\x84\xaa"));  // Kelvin sign folds to k
  EXPECT_FALSE(base::EqualFold("body", "bod"));
  EXPECT_FALSE(base::EqualFold("a", "b"));
}

// Paths, names and messages cross into the Windows API as UTF-16.
TEST(UTF16, ConvertsBothWaysAndReplacesWhatCannotBeConverted) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case both[] = {
      {"", u""},
      {"C:\\ProgramData\\x", u"C:\\ProgramData\\x"},
      {"caf\xc3\xa9 \xe2\x82\xac", u"caf\u00e9 \u20ac"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},                 // above U+FFFF: a surrogate pair
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},                 // the last code point
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // NUL passes through
  };
  for (const Case& c : both) {
    EXPECT_EQ(base::ToUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(base::FromUTF16(c.utf16), c.utf8) << c.utf8;
  }
  // What is not valid on one side becomes U+FFFD on the other.
  EXPECT_EQ(base::ToUTF16("a\xff"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(base::ToUTF16("\xed\xa0\x80"), u"\xfffd\xfffd\xfffd");  // an encoded surrogate
  EXPECT_EQ(base::ToUTF16("x\xe2\x82"), u"x\xfffd\xfffd");          // truncated
  EXPECT_EQ(base::FromUTF16(std::u16string{0xD800, u'a'}),
            "\xef\xbf\xbd"
            "a");                                                             // high without low
  EXPECT_EQ(base::FromUTF16(std::u16string{0xDC00}), "\xef\xbf\xbd");         // low alone
  EXPECT_EQ(base::FromUTF16(std::u16string{u'a', 0xD83D}), "a\xef\xbf\xbd");  // high at the end
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto decoded = base::Base64Decode(base::Base64Encode(s));
    ASSERT_TRUE(decoded.has_value()) << s;
    EXPECT_EQ(*decoded, s);
  }
  EXPECT_EQ(base::Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(*base::Base64Decode("Zm9v\r\nYmFy"), "foobar");
  for (const char* bad : {"Zm9", "Zm8", "Zm==x", "Z===", "Zm9v!", "=Zm9", "Zm9vYg"}) {
    auto r = base::Base64Decode(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_NE(r.error().Message().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
}

}  // namespace
