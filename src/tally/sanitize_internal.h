// The single repairs behind Sanitize, open to the package and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tally {

struct StrippedControls {
  std::string text;
  size_t removed = 0;
};
// Drops every code point below U+0020 other than tab, line feed and carriage
// return, and U+007F; keeps U+0080..U+009F. A byte that is not UTF-8 comes
// out as U+FFFD and is not counted.
StrippedControls stripControlChars(std::string_view text);

struct FixedAmpersands {
  std::string text;
  size_t referencesRemoved = 0;
  size_t ampersandsEscaped = 0;
};
// Escapes every "&" that starts no reference as "&amp;" and removes numeric
// references to characters XML forbids; every other reference stays.
FixedAmpersands fixAmpersands(std::string_view text);

// The character or entity reference at the start of text (which must begin
// with "&"), from the ampersand to its semicolon inclusive, or an empty view
// when there is none. A reference is at most 33 bytes long.
std::string_view scanReference(std::string_view text);

struct ReferenceValue {
  // -1 when the digits do not fit a signed 32-bit integer.
  int32_t codePoint = 0;
  bool numeric = false;
};
// The code point of a numeric reference such as "&#65;" or "&#x41;".
ReferenceValue referenceCodePoint(std::string_view reference);

// The Char production of XML 1.0: tab, line feed, carriage return and
// U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF.
bool legalXMLChar(int32_t codePoint);

bool isAlpha(unsigned char c);
bool isAlphaNum(unsigned char c);
bool isHexDigit(unsigned char c);

}  // namespace tally
