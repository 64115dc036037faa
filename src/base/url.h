// URL parsing into scheme, authority, path and fragment: the scheme is lowered, the
// authority is split into user information and host (with port), and the
// path and fragment are unescaped. Settings validation, proxy selection and
// the console's request guard all judge addresses with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // what follows "scheme:" when no "/" comes next
  bool hasUser = false;
  std::string username;
  bool hasPassword = false;
  std::string password;
  std::string host;  // host or host:port, IPv6 literals in brackets
  std::string path;  // unescaped
  std::string rawQuery;
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;     // unescaped

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits after the host, or "".
  std::string Port() const;
};

// Parses raw as an absolute URL or a relative reference. Errors quote the
// input: `parse "http://a b": invalid character " " in host name`.
Result<URL> ParseURL(std::string_view raw);

// Checks the host of a URL's authority, "host", "host:port" or
// "[IPv6]:port" (a zone written "%25zone"), and returns it unescaped: only
// the characters a host may hold, and digits alone after the port's colon.
// Errors as ParseURL's, without the input: `invalid character "/" in host
// name`, `invalid port ":x" after host`.
Result<std::string> ParseHost(std::string_view hostport);

// The host and port of "host:port" or "[host]:port", strictly: the port may
// be empty; brackets only around the whole host. Nothing for any other form
// (no colon, a colon in a host without brackets, a stray bracket).
struct HostPort {
  std::string_view host, port;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport);

// The origin of an absolute http(s) URL, "scheme://host:port" with the host
// in lower case and the scheme's default port written out, so that two
// spellings of one server compare equal; "" for anything else.
std::string Origin(std::string_view url);

// Escapes s for use as one URL path segment: letters,
// digits, "-_.~" and "$&+:=@" stay, every other byte becomes %XX.
std::string PathEscape(std::string_view s);

}  // namespace base
