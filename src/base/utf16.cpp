/*
 * Converts between UTF-8 and UTF-16 one code point at a time, leaving the reading and writing of
 * UTF-8 to DecodeRune and AppendRune.
 */
#include "base/utf16.h"

#include "base/text.h"

namespace base {

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune < 0x10000) {
      out.push_back(static_cast<char16_t>(d.rune));
    } else {
      // The 20 bits left after the subtraction are split into two tens: U+1F600 gives v 0xF600,
      // hence 0xD83D and 0xDE00.
      char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendRune(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

}  // namespace base
