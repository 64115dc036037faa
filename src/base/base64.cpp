// Standard base64 (RFC 4648) with padding.
#include <array>

#include "base/text.h"

namespace base {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64. Bytes outside the alphabet stay at -1, and that includes '=', CR and LF,
// which Base64Decode deals with before it looks anything up. The index is cast to unsigned char so
// that a byte from 0x80 up cannot become a negative index.
constexpr std::array<int8_t, 256> makeB64Map() {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return m;
}
constexpr auto kB64Map = makeB64Map();
}  // namespace

// The caller provides room for Base64EncodedLen(data.size()) characters. No terminator is written;
// the result is the number of characters written.
size_t Base64EncodeTo(char* out, std::string_view data) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=". For "M" (0x4D), v is
  // 0x4D0000, whose top sextets are 19 and 16: "TQ==".
  if (const size_t rest = n - i; rest > 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

std::string Base64Encode(std::string_view data) {
  std::string out(Base64EncodedLen(data.size()), '\0');
  Base64EncodeTo(out.data(), data);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  auto corrupt = [](size_t at) { return std::unexpected(Errorf("illegal base64 data at input byte {}", at)); };
  // Next significant character (skipping CR and LF); -1 at the end.
  auto next = [&](size_t& at) -> int {
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (pos >= text.size()) return -1;
    at = pos;
    return static_cast<unsigned char>(text[pos++]);
  };
  for (;;) {
    uint32_t quantum[4] = {0, 0, 0, 0};
    int got = 0;
    size_t at = 0;
    size_t quantumStart = 0;
    for (; got < 4; ++got) {
      int c = next(at);
      // Kept so that a group cut short is reported at its first character: "TWFuTQ" fails at byte
      // 4.
      if (got == 0) quantumStart = at;
      if (c < 0) {
        if (got == 0) return out;
        return corrupt(quantumStart);  // a quantum cut short without padding
      }
      // Padding may only take the third or fourth place, and a third-place '=' needs a second one.
      // After it only CR and LF may follow. The break leaves got at 2 or 3, which decides below
      // how many bytes come out.
      if (c == '=') {
        if (got < 2) return corrupt(at);
        if (got == 2) {
          size_t at2 = 0;
          int c2 = next(at2);
          if (c2 != '=') return corrupt(c2 < 0 ? text.size() : at2);
        }
        size_t at3 = 0;
        if (next(at3) >= 0) return corrupt(at3);
        break;
      }
      int8_t v = kB64Map[static_cast<unsigned char>(c)];
      if (v < 0) return corrupt(at);
      quantum[got] = static_cast<uint8_t>(v);
    }
    // Places not filled count as zero. Spare low bits of the last character are dropped unchecked,
    // so "TR==" decodes to "M" just as "TQ==" does.
    uint32_t v = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (got >= 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (got >= 4) out.push_back(static_cast<char>(v & 0xFF));
    if (got < 4) return out;
  }
}

}  // namespace base
