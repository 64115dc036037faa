// URL parsing of any text (settings, proxy, the console's Origin header):
// an error that quotes the input as Go does, or parts that keep their
// invariants (a lower-case scheme of scheme characters, a numeric port, a
// host without separators or controls outside an IPv6 zone). Any bytes
// escaped as a path segment come back as the path of a parsed URL.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "check.h"
#include "input.h"

namespace {

bool isSchemeChar(char c, bool first) {
  if (c >= 'a' && c <= 'z') return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isDigits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void checkPathEscape(std::string_view in) {
  std::string escaped = base::PathEscape(in);
  for (size_t i = 0; i < escaped.size(); i++) {
    char c = escaped[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && isHex(escaped[i + 1]) && isHex(escaped[i + 2]));
      i += 2;
      continue;
    }
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    FUZZ_CHECK(kept);
  }
  auto u = base::ParseURL("http://h/" + escaped);
  FUZZ_CHECK(u.has_value());
  FUZZ_CHECK(u->host == "h" && u->path == "/" + std::string(in) && u->rawQuery.empty() && u->fragment.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  checkPathEscape(in);

  auto u = base::ParseURL(in);
  if (!u) {
    // As Go words it: the address before any "#" is quoted, the whole of
    // it when only the fragment is at fault.
    const std::string message = u.error().Message();
    FUZZ_CHECK(message.starts_with("parse " + base::Quote(in.substr(0, in.find('#'))) + ": ") ||
               message.starts_with("parse " + base::Quote(in) + ": "));
    return 0;
  }
  for (size_t i = 0; i < u->scheme.size(); i++) FUZZ_CHECK(isSchemeChar(u->scheme[i], i == 0));
  FUZZ_CHECK(isDigits(u->Port()));
  const std::string hostname = u->Hostname();
  FUZZ_CHECK(u->host.find(hostname) != std::string::npos);
  // The zone of an IPv6 literal ("[fe80::1%25en0]", up to the last "]")
  // may hold any escaped byte, as RFC 6874 allows and Go reads it; the rest
  // of the host holds none of these.
  std::string host = u->host;
  if (size_t zone = host.find('%'); host.starts_with('[') && zone != std::string::npos) {
    host.erase(zone, host.rfind(']') - zone);
  }
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > ' ' && b != 0x7f && c != '/' && c != '?' && c != '#' && c != '@');
  }
  if (!u->hasUser) FUZZ_CHECK(u->username.empty() && !u->hasPassword);
  if (!u->hasPassword) FUZZ_CHECK(u->password.empty());
  if (u->forceQuery) FUZZ_CHECK(u->rawQuery.empty());
  return 0;
}
