/*
 * Folds case for ASCII letters alone, whatever the locale, and finds a header by scanning the list
 * in order with that comparison, so the first match wins.
 */
#include "net/http.h"

#include <algorithm>

#include "net/internal.h"

namespace net {

namespace internal {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // A lambda, because LowerASCII is overloaded and its bare name cannot serve as a projection.
  const auto lower = [](char c) { return LowerASCII(c); };
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace internal

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (internal::EqualFoldASCII(key, name)) return value;
  }
  return {};
}

}  // namespace net
