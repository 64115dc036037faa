// Text helpers shared by every package: UTF-8 walking, the Unicode
// predicates the agent needs, %q quoting, duration text and base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at the start of s. Invalid or truncated UTF-8 (and
// encoded surrogates) give kRuneError with width 1; an empty s gives width 0.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune DecodeRune(std::string_view s);
// Appends r as UTF-8; invalid code points become U+FFFD.
void AppendRune(std::string& out, char32_t r);
// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);
// The Unicode White_Space property.
bool IsSpace(char32_t r);
// Simple one-to-one case mappings; r itself when it has none.
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Equal under simple case folding ("body" matches "BODY").
bool EqualFold(std::string_view a, std::string_view b);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Go's strconv.Quote (the %q verb): double quotes, backslash escapes for
// quotes, backslashes, control and non-printing characters, \xNN for bytes
// that are not valid UTF-8.
std::string Quote(std::string_view s);

// Duration text as 1h2m3.5s, 5m0s, 2.5s, 150ms, 1.5µs, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// d rounded to a multiple of m, halves away from zero.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// Standard base64 (RFC 4648) with "=" padding.
std::string Base64Encode(std::string_view data);
// The length of that text for n bytes.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }
// Writes the base64 text of data to out, which has room for
// Base64EncodedLen(data.size()) characters; returns how many it wrote. Text
// written piece by piece is the text of the whole when every piece but the
// last is a multiple of 3 bytes long.
size_t Base64EncodeTo(char* out, std::string_view data);
// Strict standard base64 with padding; carriage returns and line feeds are
// skipped. Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Lowercase hexadecimal of every byte.
std::string HexEncode(std::string_view data);

// Splits s at every occurrence of sep (Go's strings.Split).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Joins parts with sep.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace base
