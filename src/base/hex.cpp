// Bytes as lowercase hexadecimal.
#include "base/text.h"
#include "base/text_internal.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

// Writes the low digits nibbles, highest first: 0x1f with 4 gives "001f". digits must not exceed
// 8, the width of v.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so bytes from 0x80 up cannot give a negative index.
  for (unsigned char c : data) {
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0xF]);
  }
  return out;
}

}  // namespace base
