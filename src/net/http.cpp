#include "net/http.h"

#include <algorithm>

namespace net {

namespace {
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (std::ranges::equal(key, name, {}, asciiLower, asciiLower)) return value;
  }
  return {};
}

}  // namespace net
