/*
 * Converts between the UTF-8 text held in memory and the bytes on the wire. With the UTF-8 setting
 * both directions copy the bytes through; any other setting works in 16-bit units, low byte first.
 * ASCII is handled inline and the rest goes through base's rune functions, so damaged text turns
 * into U+FFFD instead of an error.
 */
#include "tally/encoding.h"

#include "base/text.h"

namespace tally {

namespace {

void putUnit(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string_view Encoding::Charset() const noexcept { return isUTF8() ? "utf-8" : "utf-16"; }

std::string Encoding::Encode(std::string_view text) const {
  if (isUTF8()) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      putUnit(out, c);
      text.remove_prefix(1);
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text);  // invalid bytes come back as U+FFFD
    if (d.rune < 0x10000) {
      putUnit(out, d.rune);
    } else {
      // U+1F600 gives v = 0xF600, so the pair is 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
      // 0xDE00.
      char32_t v = d.rune - 0x10000;
      putUnit(out, 0xD800 + (v >> 10));
      putUnit(out, 0xDC00 + (v & 0x3FF));
    }
    text.remove_prefix(d.width);
  }
  return out;
}

base::Result<std::string> Encoding::Decode(std::string_view bytes) const {
  if (isUTF8()) return std::string(bytes);
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The lambda holds bytes by reference, so after this step index 0 is the first byte behind the
  // mark.
  if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) bytes.remove_prefix(2);
  if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    return std::unexpected(base::New("response is UTF-16 big-endian; expected little-endian"));
  }
  size_t units = bytes.size() / 2;  // an odd last byte is ignored
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    char32_t u = at(2 * i) | (char32_t{at(2 * i + 1)} << 8);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    // The bound on i keeps the look-ahead inside the input. When the next unit is no low
    // surrogate, only this one is replaced and the loop reads the next afresh.
    if (isHighSurrogate(u) && i + 1 < units) {
      char32_t next = at(2 * i + 2) | (char32_t{at(2 * i + 3)} << 8);
      if (isLowSurrogate(next)) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // AppendRune writes U+FFFD for a surrogate left without its partner.
    base::AppendRune(out, u);
  }
  return out;
}

Encoding ParseEncoding(std::string_view setting) { return setting == "utf8" ? kUTF8 : kUTF16LE; }

}  // namespace tally
