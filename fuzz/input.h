// Helpers shared by the fuzz targets: cutting one input into several
// values, and the checks that several targets make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The input cut at every NUL byte, into at most max pieces (the last piece
// keeps the rest, NULs included).
inline std::vector<std::string> Pieces(std::string_view in, size_t max) {
  std::vector<std::string> out;
  while (out.size() + 1 < max) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.emplace_back(in);
  return out;
}

inline bool ValidUTF8(std::string_view s) { return base::ToValidUTF8(s) == s; }

// s as eight bytes, little-endian, shorter inputs padded with zeros.
inline uint64_t Uint64(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < s.size() && i < 8; i++) v |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  return v;
}

}  // namespace fuzz
