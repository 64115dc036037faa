// UTF-8 walking, the Unicode predicates and the simple case mappings
// (tables in unicode_tables.inc), and the text helpers built on them.
#include <algorithm>

#include "base/text.h"

namespace base {

namespace {

// Both ends belong to the range.
struct CodeRange {
  char32_t lo, hi;
};
struct CodeMap {
  char32_t from, to;
};
#include "base/unicode_tables.inc"

// Binary search for the first entry whose from is not below r. The table must therefore be sorted
// by from; a code point without an entry comes back unchanged.
char32_t mapRune(char32_t r, const CodeMap* begin, const CodeMap* end) {
  auto it = std::lower_bound(begin, end, r, [](const CodeMap& m, char32_t v) { return m.from < v; });
  return (it != end && it->from == r) ? it->to : r;
}

template <class F>
std::string mapString(std::string_view s, F f) {
  std::string out;
  // Only a first guess at the size: a mapped code point may take more or fewer bytes than the one
  // it replaces.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // The width tells a bad byte from a real U+FFFD in the text, which decodes with width 3 and
    // goes through f like any other.
    if (d.rune == kRuneError && d.width == 1) {
      out.push_back(s[0]);  // keep bytes that are not UTF-8 as they are
    } else {
      AppendRune(out, f(d.rune));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

// The canonical member of r's simple case-folding class.
char32_t foldKey(char32_t r) { return ToLower(ToUpper(r)); }

}  // namespace

// Width 0 comes back only for an empty s, so a loop that tests for empty first moves forward on
// every round.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Tests the length before reading the byte, so a sequence cut off at the end of s fails here
  // instead of reading past it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 are left out because they could only spell values below 0x80 in two bytes. Example:
  // C3 A9 gives 3 << 6 | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 a second byte below A0 would spell a value that fits in two bytes; after ED one
    // above 9F would spell a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 a second byte below 90 would spell a value that fits in three bytes; after F4 one
    // above 8F would pass U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
              4};
  }
  // Only one byte is given up, so a valid character right after a broken lead byte is still found.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Bad bytes are not merged: a cut-off E2 82 becomes two U+FFFD, and the result can be three
    // times as long as s.
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto end = std::end(kPrintRanges);
  // Finds the first range that starts after r. With sorted ranges that do not overlap, only the
  // one before it can hold r.
  auto it = std::upper_bound(std::begin(kPrintRanges), end, r, [](char32_t v, const CodeRange& c) { return v < c.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return mapRune(r, std::begin(kUpperMap), std::end(kUpperMap));
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return mapRune(r, std::begin(kLowerMap), std::end(kLowerMap));
}

std::string ToUpper(std::string_view s) {
  return mapString(s, [](char32_t r) { return ToUpper(r); });
}
std::string ToLower(std::string_view s) {
  return mapString(s, [](char32_t r) { return ToLower(r); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    unsigned char ca = a[0], cb = b[0];
    // Both bytes must be ASCII for the short way. A mixed pair has to be decoded, since a code
    // point beyond ASCII can fold to an ASCII letter, as the Kelvin sign does to "k".
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && ToLower(ca) != ToLower(cb)) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    DecodedRune ra = DecodeRune(a), rb = DecodeRune(b);
    // Going to upper case first brings together letters with several lower forms: both σ and ς
    // become Σ, then σ.
    if (ra.rune != rb.rune && foldKey(ra.rune) != foldKey(rb.rune)) return false;
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  // A text that is only the beginning of the other is not equal to it.
  return a.empty() && b.empty();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    s.remove_prefix(d.width);
  }
  // UTF-8 is decoded forwards only, so the start of the last character is guessed by stepping back
  // over at most three continuation bytes, then checked by decoding. A final E3 80 80 steps back
  // two bytes, decodes as U+3000 with width 3 and is removed.
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    if (start + d.width != s.size()) {  // not a whole code point: an invalid tail byte
      break;
    }
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

}  // namespace base
