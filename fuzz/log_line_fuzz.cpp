// A log record with hostile texts (the input cut at NUL bytes into the
// message and attribute keys and values, each value of a type its first
// byte picks): the text handler's line is always one line of valid UTF-8
// without control characters, and reading it back (bare words, or Go
// quoted strings) gives every key and value exactly as logged.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "check.h"
#include "input.h"
#include "logging/handler.h"
#include "logging/log.h"

namespace {

constexpr size_t kMaxPieces = 33;

logging::Value valueOf(std::string_view piece) {
  if (piece.empty()) return logging::Value(std::string());
  std::string_view rest = piece.substr(1);
  const uint64_t bits = fuzz::Uint64(rest);
  switch (static_cast<unsigned char>(piece[0]) % 8) {
    case 1:
      return logging::Value(static_cast<int64_t>(bits));
    case 2:
      return logging::Value(bits);
    case 3:
      return logging::Value((bits & 1) != 0);
    case 4: {
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return logging::Value(d);
    }
    case 5:
      return logging::Value(std::chrono::nanoseconds(static_cast<int64_t>(bits)));
    case 6:
      return logging::Value(rest.empty() ? base::Error() : base::New(std::string(rest)));
    case 7:
      return logging::Value(base::Time(std::chrono::nanoseconds(static_cast<int64_t>(bits))));
    default:
      return logging::Value(std::string(rest));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t hexValue(std::string_view& s, size_t digits) {
  FUZZ_CHECK(s.size() >= digits);
  uint32_t v = 0;
  for (size_t i = 0; i < digits; i++) {
    int d = hexDigit(s[i]);
    FUZZ_CHECK(d >= 0);
    v = v * 16 + static_cast<uint32_t>(d);
  }
  s.remove_prefix(digits);
  return v;
}

void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Go's one-character escapes and what they stand for.
constexpr std::string_view kEscaped = "abfnrtv\\\"";
constexpr std::string_view kMeant = "\a\b\f\n\r\t\v\\\"";

// Reads one Go quoted string off the front of s.
std::string unquote(std::string_view& s) {
  FUZZ_CHECK(s.starts_with('"'));
  s.remove_prefix(1);
  std::string out;
  for (;;) {
    FUZZ_CHECK(!s.empty());
    char c = s[0];
    s.remove_prefix(1);
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    FUZZ_CHECK(!s.empty());
    char e = s[0];
    s.remove_prefix(1);
    if (e == 'x' || e == 'u' || e == 'U') {
      uint32_t r = hexValue(s, e == 'x' ? 2 : e == 'u' ? 4 : 8);
      if (e == 'x') {
        out += static_cast<char>(r);
      } else {
        appendRune(out, r);
      }
      continue;
    }
    size_t at = kEscaped.find(e);
    FUZZ_CHECK(at != std::string_view::npos);
    out += kMeant[at];
  }
}

// Reads one key or value: quoted, or bare up to a blank, "=", the line feed
// or the end.
std::string word(std::string_view& s) {
  if (s.starts_with('"')) return unquote(s);
  size_t end = std::min(s.find_first_of(" =\n"), s.size());
  FUZZ_CHECK(end > 0);
  std::string out(s.substr(0, end));
  s.remove_prefix(end);
  return out;
}

void expect(std::string_view& s, std::string_view what) {
  FUZZ_CHECK(s.starts_with(what));
  s.remove_prefix(what.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces = fuzz::Pieces(fuzz::Text(data, size), kMaxPieces);
  const std::string message = pieces[0];
  std::vector<logging::Attr> attrs;
  std::vector<bool> isTime;
  for (size_t i = 1; i + 1 < pieces.size(); i += 2) {
    attrs.push_back({pieces[i], valueOf(pieces[i + 1])});
    isTime.push_back(!pieces[i + 1].empty() && static_cast<unsigned char>(pieces[i + 1][0]) % 8 == 7);
  }
  const base::Time when(std::chrono::nanoseconds(static_cast<int64_t>(fuzz::Uint64(message))));
  const logging::Level levels[] = {logging::Level::Debug, logging::Level::Info, logging::Level::Warn,
                                   logging::Level::Error};
  const logging::Level level = levels[size % 4];

  const std::string line = logging::FormatLine({when, level, message, attrs});

  FUZZ_CHECK(line.ends_with('\n'));
  FUZZ_CHECK(fuzz::ValidUTF8(line));
  for (size_t i = 0; i + 1 < line.size(); i++) {
    auto b = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(b >= ' ' && b != 0x7f);
  }

  std::string_view rest = line;
  expect(rest, "time=" + base::FormatRFC3339Millis(when));
  expect(rest, " level=" + std::string(logging::LevelName(level)));
  expect(rest, " msg=");
  FUZZ_CHECK(word(rest) == message);
  for (size_t i = 0; i < attrs.size(); i++) {
    const logging::Attr& a = attrs[i];
    expect(rest, " ");
    FUZZ_CHECK(word(rest) == a.key);
    expect(rest, "=");
    std::string logged;
    a.value.AppendTo(logged);
    std::string_view value = logged;
    std::string text = word(value);
    FUZZ_CHECK(value.empty());
    expect(rest, logged);
    // Every kind reads back as its ring text, but times, which the line
    // gives in milliseconds.
    if (!isTime[i]) FUZZ_CHECK(text == a.value.Text());
  }
  FUZZ_CHECK(rest == "\n");
  return 0;
}
