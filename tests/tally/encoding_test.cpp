/*
 * Pins how a tally::Encoding is chosen from a string, labelled, and applied to text in both
 * directions. The UTF-16LE side maps UTF-8 text to little-endian code units and back, putting
 * U+FFFD where input is malformed, while the UTF-8 side hands bytes through untouched. Decode
 * yields either text or an error, so the tests check has_value before they read one or the other.
 */
#include "tally/encoding.h"

#include <gtest/gtest.h>

namespace {

using tally::Encoding;

// Appends byte by byte, so a 0 in the list becomes a real byte instead of ending the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ParseEncoding, OnlyExactUtf8SelectsUtf8) {
  EXPECT_EQ(tally::ParseEncoding("utf8"), tally::kUTF8);
  // There is no error for an unknown name: a change of case, a hyphen or a leading space all fall
  // back to UTF-16LE.
  for (const char* other : {"", "utf16le", "UTF8", "utf-8", " utf8", "latin1"}) {
    EXPECT_EQ(tally::ParseEncoding(other), tally::kUTF16LE) << other;
  }
}

TEST(Encoding, CharsetLabels) {
  EXPECT_EQ(tally::kUTF8.Charset(), "utf-8");
  EXPECT_EQ(tally::kUTF16LE.Charset(), "utf-16");
  EXPECT_EQ(Encoding("").Charset(), "utf-16");  // anything else is UTF-16
  EXPECT_EQ(fmt::format("as {}", tally::kUTF16LE), "as utf16le");
}

TEST(Encoding, EncodeUtf16LE) {
  struct Case {
    std::string text, want;
  };
  // The surrogate row works out as follows: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D
  // give 0xD83D and lower ten bits 0x200 give 0xDE00, each written low byte first.
  const Case cases[] = {
      {"", ""},
      {"A<", bytes({0x41, 0, 0x3C, 0})},
      {"\xC3\xA9", bytes({0xE9, 0x00})},                      // U+00E9
      {"\xE2\x82\xB9", bytes({0xB9, 0x20})},                  // U+20B9
      {"\xF0\x9F\x98\x80", bytes({0x3D, 0xD8, 0x00, 0xDE})},  // U+1F600 as a surrogate pair
      {"a\xFF"
       "b",
       bytes({0x61, 0, 0xFD, 0xFF, 0x62, 0})},  // invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(tally::kUTF16LE.Encode(c.text), c.want) << c.text;
  // Any value other than "utf8" behaves as UTF-16LE.
  EXPECT_EQ(Encoding("weird").Encode("A"), bytes({0x41, 0}));
  // UTF-8 output is not validated, so the lone 0xFF stays where UTF-16LE would have written
  // U+FFFD.
  EXPECT_EQ(tally::kUTF8.Encode("a\xFF\xC3\xA9"), "a\xFF\xC3\xA9");
}

TEST(Encoding, DecodeUtf16LE) {
  struct Case {
    std::string in, want;
  };
  // In the row with D800 D800 DC00 the first unit has no low half after it and becomes U+FFFD,
  // while the second still pairs up, giving U+10000.
  const Case cases[] = {
      {"", ""},
      {bytes({0x41}), ""},                     // one byte: ignored
      {bytes({0xFF, 0xFE}), ""},               // the mark alone
      {bytes({0x41, 0x00, 0x42}), "A"},        // odd last byte ignored
      {bytes({0xFF, 0xFE, 0x41, 0x00}), "A"},  // mark skipped
      {bytes({0xFF, 0xFE, 0xFF, 0xFE, 0x41, 0x00}),
       "\xEF\xBB\xBF"
       "A"},  // only one mark skipped
      {bytes({0xE9, 0x00, 0xB9, 0x20}), "\xC3\xA9\xE2\x82\xB9"},
      {bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},
      {bytes({0x00, 0xD8, 0x41, 0x00}),
       "\xEF\xBF\xBD"
       "A"},  // lone high surrogate
      {bytes({0x00, 0xDE, 0x41, 0x00}),
       "\xEF\xBF\xBD"
       "A"},                                  // lone low surrogate
      {bytes({0x3D, 0xD8}), "\xEF\xBF\xBD"},  // high surrogate at the end
      {bytes({0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}), "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {bytes({0x00, 0x00}), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    auto got = tally::kUTF16LE.Decode(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Encoding, DecodeRefusesBigEndian) {
  // The third input shows that a big-endian mark is refused even right behind a skipped
  // little-endian one.
  for (const std::string& in :
       {bytes({0xFE, 0xFF, 0x00, 0x41}), bytes({0xFE, 0xFF}), bytes({0xFF, 0xFE, 0xFE, 0xFF, 0x00, 0x41})}) {
    auto got = tally::kUTF16LE.Decode(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "response is UTF-16 big-endian; expected little-endian");
  }
}

TEST(Encoding, DecodeUtf8PassesBytesUnchanged) {
  for (const std::string& in : {std::string("\xEF\xBB\xBF<A/>"), std::string("\xFF\xFE\x00x", 4), std::string()}) {
    auto got = tally::kUTF8.Decode(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, in);
  }
}

TEST(Encoding, Utf16RoundTrip) {
  const std::string text = "<NAME>Sh\xC3\xA9 & \xE0\xA4\xB9\xE0\xA4\xBF \xF0\x9F\x98\x80</NAME>";
  auto back = tally::kUTF16LE.Decode(tally::kUTF16LE.Encode(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, text);
}

}  // namespace
