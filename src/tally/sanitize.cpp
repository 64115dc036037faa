#include "tally/sanitize.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "tally/sanitize_internal.h"

namespace tally {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// How stripControlChars treats each byte: copied as it is, dropped as a
// control character, or the lead of a multi-byte sequence to check.
enum ByteClass : unsigned char { kCopy, kControl, kMultiByte };

constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kMultiByte;
    } else if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      t[c] = kControl;
    } else {
      t[c] = kCopy;
    }
  }
  return t;
}();

}  // namespace

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlphaNum(unsigned char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
bool isHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool legalXMLChar(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

namespace {

// The position, from i on, of the next byte that stripControlChars changes:
// a control character or a byte that is not part of valid UTF-8; npos when
// the rest of the text is clean.
size_t nextToStrip(std::string_view text, size_t i) {
  const size_t n = text.size();
  while (i < n) {
    switch (kByteClass[static_cast<unsigned char>(text[i])]) {
      case kCopy:
        ++i;
        continue;
      case kControl:
        return i;
      case kMultiByte: {
        int width = base::DecodeRune(text.substr(i)).width;
        if (width == 1) return i;
        i += width;
        continue;
      }
    }
  }
  return std::string_view::npos;
}

// stripControlChars for a text whose bytes before `first`, the result of
// nextToStrip(text, 0), are clean: the scan is not repeated.
StrippedControls stripFrom(std::string_view text, size_t first) {
  StrippedControls out;
  out.text.reserve(text.size());
  size_t kept = 0;  // the bytes from here to i are copied unchanged
  for (size_t i = first; i != std::string_view::npos; i = nextToStrip(text, kept)) {
    out.text.append(text, kept, i - kept);
    if (kByteClass[static_cast<unsigned char>(text[i])] == kControl) {
      ++out.removed;
    } else {
      base::AppendRune(out.text, base::kRuneError);
    }
    kept = i + 1;
  }
  out.text.append(text, kept);
  return out;
}

}  // namespace

StrippedControls stripControlChars(std::string_view text) { return stripFrom(text, nextToStrip(text, 0)); }

std::string_view scanReference(std::string_view text) {
  constexpr size_t kLimit = 32;  // consuming stops here at the latest
  if (text.size() < 3 || text[0] != '&') return {};
  const size_t end = std::min(text.size(), kLimit);
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t i;
  if (text[1] == '#') {
    bool hex = text[2] == 'x' || text[2] == 'X';
    size_t start = hex ? 3 : 2;
    i = start;
    while (i < end && (hex ? isHexDigit(at(i)) : (at(i) >= '0' && at(i) <= '9'))) ++i;
    if (i == start) return {};
  } else {
    if (!isAlpha(at(1))) return {};
    i = 2;
    while (i < end && isAlphaNum(at(i))) ++i;
  }
  if (i >= text.size() || text[i] != ';') return {};
  return text.substr(0, i + 1);
}

ReferenceValue referenceCodePoint(std::string_view ref) {
  if (!ref.empty() && ref.front() == '&') ref.remove_prefix(1);
  if (!ref.empty() && ref.back() == ';') ref.remove_suffix(1);
  if (ref.empty() || ref.front() != '#') return {0, false};
  ref.remove_prefix(1);
  int base = 10;
  if (!ref.empty() && (ref.front() == 'x' || ref.front() == 'X')) {
    base = 16;
    ref.remove_prefix(1);
  }
  if (ref.empty()) return {-1, true};
  int64_t value = 0;
  for (char ch : ref) {
    auto c = static_cast<unsigned char>(ch);
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && isHexDigit(c)) {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return {-1, true};
    }
    value = value * base + digit;
    if (value > INT32_MAX) return {-1, true};
  }
  return {static_cast<int32_t>(value), true};
}

FixedAmpersands fixAmpersands(std::string_view text) {
  FixedAmpersands out;
  // Each bare "&" grows the text by four bytes. Room for one in every 64
  // bytes spares a large answer with a few of them a reallocation and a
  // second copy of the whole text.
  out.text.reserve(text.size() + text.size() / 16 + 16);
  size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '&', text.size() - i);
    size_t amp = hit ? static_cast<const char*>(hit) - text.data() : text.size();
    out.text.append(text, i, amp - i);
    if (amp == text.size()) break;
    std::string_view ref = scanReference(text.substr(amp));
    if (ref.empty()) {
      out.text += "&amp;";
      ++out.ampersandsEscaped;
      i = amp + 1;
      continue;
    }
    ReferenceValue v = referenceCodePoint(ref);
    if (v.numeric && !legalXMLChar(v.codePoint)) {
      ++out.referencesRemoved;
    } else {
      out.text += ref;
    }
    i = amp + ref.size();
  }
  return out;
}

Sanitized Sanitize(std::string_view text) {
  Sanitized out;
  if (text.starts_with(kBOM)) {
    text.remove_prefix(kBOM.size());
    out.notes.emplace_back("stripped leading BOM");
  }
  // Most answers hold no control character: then the text goes on as it is,
  // without a copy.
  StrippedControls stripped;
  std::string_view clean = text;
  if (size_t first = nextToStrip(text, 0); first != std::string_view::npos) {
    stripped = stripFrom(text, first);
    clean = stripped.text;
  }
  if (stripped.removed > 0) {
    out.notes.push_back(fmt::format("stripped {} control character(s)", stripped.removed));
  }
  FixedAmpersands fixed = fixAmpersands(clean);
  if (fixed.referencesRemoved > 0) {
    out.notes.push_back(fmt::format("stripped {} illegal character reference(s) (e.g. &#4;)", fixed.referencesRemoved));
  }
  if (fixed.ampersandsEscaped > 0) {
    out.notes.push_back(fmt::format("escaped {} bare \"&\" into \"&amp;\"", fixed.ampersandsEscaped));
  }
  std::string_view trimmed = base::TrimSpace(fixed.text);
  size_t lead = trimmed.data() - fixed.text.data();
  fixed.text.resize(lead + trimmed.size());
  fixed.text.erase(0, lead);
  out.text = std::move(fixed.text);
  return out;
}

}  // namespace tally
