/*
 * Checks the JSON writer and reader on small structs. Writing goes through a type's ToJSON, which
 * calls the Writer in the order the fields should appear; reading parses the text first and then
 * hands matching members to targets bound with Into. The error tests fix the messages for wrong
 * types and for broken text.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string name;
  int64_t port = 0;
  void ToJSON(base::json::Writer& w) const { w.BeginObject().Field("name", name).Field("port", port).EndObject(); }
};

struct Outer {
  Inner inner;
  std::vector<std::string> list;
  std::map<std::string, std::string> attrs;
  std::optional<Inner> absent;
  std::string omitted;
  void ToJSON(base::json::Writer& w) const {
    w.BeginObject().Field("inner", inner).Field("list", list).Field("attrs", attrs).Field("absent", absent);
    // An empty omitted leaves its key out altogether, whereas an unset absent is still written, as
    // null.
    if (!omitted.empty()) w.Field("omitted", omitted);
    w.EndObject();
  }
};

TEST(JSONWriter, CompactKeepsDeclaredOrderAndEscapesHTML) {
  // Struct fields keep the order of the calls, but attrs is a std::map, so "a" comes out before
  // "z" though given second.
  Outer o{{"<a & b>", 9000}, {"x", ""}, {{"z", "1"}, {"a", "2"}}, std::nullopt, ""};
  EXPECT_EQ(
      base::json::Encode(o),
      R"({"inner":{"name":"\u003ca \u0026 b\u003e","port":9000},"list":["x",""],"attrs":{"a":"2","z":"1"},"absent":null})");
}

TEST(JSONWriter, IndentedAsTheSettingsFileIsWritten) {
  Outer o{{"n", 1}, {}, {}, Inner{"m", 2}, "yes"};
  EXPECT_EQ(base::json::EncodeIndented(o), R"({
  "inner": {
    "name": "n",
    "port": 1
  },
  "list": [],
  "attrs": {},
  "absent": {
    "name": "m",
    "port": 2
  },
  "omitted": "yes"
})");
}

TEST(JSONWriter, EscapesControlsSeparatorsAndBadBytes) {
  std::string out;
  // The 16 bytes include a lone 0xff, which becomes a replacement character escape, and the valid
  // pair 0xc3 0xa9, which passes unchanged, as does 0x7f. U+2028 is escaped although JSON allows
  // it raw.
  base::json::AppendQuoted(out, std::string("q\"\\\b\f\n\r\t\x01\x7f\xe2\x80\xa8\xff\xc3\xa9", 16));
  EXPECT_EQ(out, "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\\u2028\\ufffd\xc3\xa9\"");
}

struct Decoded {
  std::string name = "default";
  int64_t port = 9000;
  bool on = false;
  std::optional<std::string> maybe;
};

// Text that does not parse returns before any field is touched. The targets refer into d, so
// members that are missing or null keep what d held.
base::Error decode(std::string_view text, Decoded& d) {
  auto v = base::json::Parse(text);
  if (!v) return v.error();
  return base::json::DecodeObject(*v, "",
                                  {{"name", base::json::Into(d.name)},
                                   {"port", base::json::Into(d.port)},
                                   {"on", base::json::Into(d.on)},
                                   {"maybe", base::json::Into(d.maybe)}});
}

TEST(JSONReader, MatchesKeysIgnoringCaseAndKeepsNullAndMissing) {
  Decoded d;
  ASSERT_FALSE(decode(R"({"NAME":"x","Port":null,"extra":[1,2],"On":true})", d));
  EXPECT_EQ(d.name, "x");
  EXPECT_EQ(d.port, 9000);
  EXPECT_TRUE(d.on);
  EXPECT_FALSE(d.maybe.has_value());
  // An empty string still counts as a value, so maybe is now set, unlike after the first text,
  // which had no such key.
  ASSERT_FALSE(decode(R"({"maybe":""})", d));
  EXPECT_EQ(d.maybe, "");
  Decoded fresh;
  ASSERT_FALSE(decode("null", fresh));
  EXPECT_EQ(fresh.name, "default");
}

TEST(JSONReader, WrongTypesAndBadTextFail) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A number written with a fraction or exponent is no integer here, so 1e3 fails although it
  // equals 1000. The 20-digit row overflows int64, and its message is matched only from "into" on.
  const Case cases[] = {
      {R"({"port":"9000"})", "json: cannot unmarshal string into field port of type int64"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into field port of type int64"},
      {R"({"port":1e3})", "json: cannot unmarshal number 1000.0 into field port of type int64"},
      {R"({"port":99999999999999999999})", "into field port of type int64"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"name":"abc)", "unexpected end of JSON input"},
      {"{} x", "invalid JSON"},
      {"<html>", "invalid JSON"},
  };
  for (const Case& c : cases) {
    Decoded d;
    base::Error err = decode(c.text, d);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.text << " -> " << err.Message();
  }
}

// Parse errors reach the log and the console: they say where and what is
// wrong, but quote nothing of the input, which may hold a secret.
TEST(JSONReader, ParseErrorsQuoteNothingOfTheInput) {
  struct Case {
    std::string text;
    std::string want;  // the whole message
  };
  // Columns count from 1 and point at the character that broke the parse. In the first row, 2 for
  // the bracket and quote plus 100000 for the x's puts the control byte at 100003. In the unquoted
  // token "t" could begin true, so the "o" at 18 is blamed.
  const Case cases[] = {
      {"[\"" + std::string(100000, 'x') + "\x01\"]",
       "invalid JSON: parse error at line 1, column 100003: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"access_token":"tok-9f3Kq7Lz\q"})",
       "invalid JSON: parse error at line 1, column 31: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
      {R"({"access_token":tok-9f3Kq7Lz})",
       "invalid JSON: parse error at line 1, column 18: syntax error while parsing value - invalid literal"},
      {R"({"a" tok-9f3Kq7Lz})",
       "invalid JSON: parse error at line 1, column 7: syntax error while parsing object separator - invalid "
       "literal; expected ':'"},
  };
  for (const Case& c : cases) {
    auto v = base::json::Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

TEST(JSONReader, FirstValueIgnoresTrailingTextAndBadUTF8Reads) {
  auto v = base::json::ParseFirst(R"({"a":"b"} trailing garbage)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], "b");
  // The stray 0xff does not fail the parse; it is read as U+FFFD, the bytes ef bf bd.
  auto w = base::json::Parse("\"a\xff\"");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->get<std::string>(), "a\xef\xbf\xbd");
}

}  // namespace
