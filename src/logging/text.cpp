// The text forms of records and attribute values.
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "logging/handler.h"

namespace logging {

namespace {

// Whether a key, message or string value has to be quoted in a line.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // ASCII is judged byte by byte; anything else is decoded as UTF-8 and skipped by the whole width
  // of the character.
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      s.remove_prefix(1);
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == base::kRuneError || base::IsSpace(d.rune) || !base::IsPrint(d.rune)) return true;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return false;
}

void appendString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

// The shortest decimal digits that read back as exactly f (std::to_chars),
// written with an exponent (at least two digits) when the decimal
// exponent is below -4 or at least 6.
std::string formatFloat(double f) {
  // NaN and the infinities have no exponent in to_chars output, so they must be gone before the
  // parsing below looks for one.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // -d.ddde±XX
  bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // Drops the point and keeps the bare digits: 1234.5 arrives as 1.2345e+03, so digits is 12345
  // and exp is 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = negative ? "-" : "";
  // 1234567 has exp 6 and becomes 1.234567e+06; 0.00001 has exp -5 and becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // 0.00025 has digits 25 and exp -4, so three zeros go between the point and the digits.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t intLen = static_cast<size_t>(exp) + 1;
  // intLen counts the digits before the point. 1500 has digits 15 and intLen 4, so two zeros are
  // added; 1234.5 has five digits and is split after the fourth on the next line.
  if (digits.size() <= intLen) return out + digits + std::string(intLen - digits.size(), '0');
  return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

}  // namespace

std::string Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return formatFloat(v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          // An Error that tests false gets a fixed text instead of its message.
          return v ? v.Message() : "<nil>";
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return base::FormatRFC3339Nano(v);
        } else {
          // Only int64_t and uint64_t are left here.
          return std::to_string(v);
        }
      },
      v_);
}

void Value::AppendTo(std::string& line) const {
  if (const auto* s = std::get_if<std::string>(&v_)) {
    appendString(line, *s);
  } else if (const auto* err = std::get_if<base::Error>(&v_)) {
    appendString(line, *err ? err->Message() : "<nil>");
  } else if (const auto* t = std::get_if<base::Time>(&v_)) {
    line += base::FormatRFC3339Millis(*t);
  } else {
    // Booleans, numbers and durations read the same in the line as in the ring and are added
    // without a quoting check.
    line += Text();
  }
}

// Builds the whole line before anything is written, so the text handler can pass it on in one
// Write. A line feed inside the message, a key or a string value forces quoting.
std::string FormatLine(const Record& r) {
  std::string line = "time=";
  line += base::FormatRFC3339Millis(r.time);
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  appendString(line, r.message);
  for (const Attr& a : r.attrs) {
    line += ' ';
    appendString(line, a.key);
    line += '=';
    a.value.AppendTo(line);
  }
  line += '\n';
  return line;
}

}  // namespace logging
