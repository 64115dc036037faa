/*
 * Parses URL text into its parts, undoing percent escapes by rules that differ from part to part,
 * and builds comparable origins and escaped path segments. ParseURL cuts off the fragment and
 * hands the rest to parse, which takes away the scheme, the query and the authority in that order
 * and unescapes what remains as the path. The authority's host goes through ParseHost, which
 * callers can also use alone. The query and the opaque part are kept as written. Hostname, Port
 * and Origin work from the host as stored, after unescaping.
 */
#include "base/url.h"

#include "base/text.h"

namespace base {

namespace {

// The part of a URL a text belongs to; it decides which bytes may stand there unescaped and which
// escapes are accepted.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether c has to be escaped in this part of a URL (only the answers for
// the modes that unescaping checks and PathEscape need).
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  // These are the extra characters a host may hold plain. The others go on to the switch below,
  // where "-_.~" pass and "/", "?" and "@" end up needing an escape.
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error escapeError(std::string_view s) { return New("invalid URL escape " + Quote(s)); }

// Works in two passes: the first checks every escape and host character, the second decodes
// without any checks and relies on the first having returned early on bad input.
Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits must lie inside s, so "%4" at the end fails; substr then clips the quoted text
      // to what is there.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // A host may escape only bytes beyond ASCII, and %25 (an IPv6 zone).
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && esc != "%25") return std::unexpected(escapeError(esc));
      if (mode == Mode::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may escape a percent sign, a space, or what a host could hold plain: %20 passes,
        // %2F is refused.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) return std::unexpected(escapeError(esc));
      }
      i += 3;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unescaped, so a host name in UTF-8 is accepted as it is.
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return std::unexpected(New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      // The loop's own step adds the third character of the escape.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Takes the port with its colon. A bare ":" passes, and only digits are asked for, not a range.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs before unescaping, hence "%" is allowed. "@" is allowed because the authority is cut at its
// last one, which leaves earlier ones in here.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates: "a@b@h" has host "h" and user information "a@b".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return New("net/url: invalid userinfo");
  u.hasUser = true;
  // The first colon separates, so "u:a:b" has the password "a:b". Without a colon, substr up to
  // npos takes the whole text as the name.
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    // Tells "u:@h", with an empty password, from "u@h", with none.
    u.hasPassword = true;
    u.password = std::move(*pass);
  }
  return {};
}

// Splits off a leading "scheme:"; an error only for a text starting with ":".
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter; a text such as "1a:b" is left whole in rest and is no
      // error here.
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return New("missing protocol scheme");
      scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    // Another character before a colon means there is no scheme, so "a/b:c" stays a relative
    // reference.
    return {};
  }
  return {};
}

Result<URL> parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(New("net/url: invalid control character in URL"));
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (Error err = getScheme(raw, u.scheme, rest)) return std::unexpected(err);

  // Only a lone "?" at the very end counts as an empty query; "/a?b?" takes the other branch and
  // has the query "b?".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // Without a slash after the scheme nothing more is split or unescaped. "localhost:8080"
    // therefore parses as scheme "localhost" with opaque "8080" and an empty host.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative path whose first segment holds a colon would read as a
    // malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return std::unexpected(err);
  }
  // Unescaping comes after the splitting, so %3F turns into a "?" inside the path and cannot start
  // a query.
  auto path = unescape(rest, Mode::Path);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(New("missing ']' in host"));
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return std::unexpected(New("invalid port " + Quote(colonPort) + " after host"));
    // Inside brackets, "%25" starts a zone, which has looser escape rules than the address around
    // it, so the three pieces are unescaped separately: "[fe80::1%25en0]:80" gives
    // "[fe80::1%en0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return std::unexpected(New("invalid port " + Quote(colonPort) + " after host"));
  }
  // Bracketed hosts without a zone end here too.
  return unescape(host, Mode::Host);
}

// The returned views point into hostport and live no longer than its storage.
std::optional<HostPort> SplitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // where a '[' or ']' may no longer appear
  // Reading the first character is fine here: a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    // The closing bracket must stand right before the last colon. In "[::1]" that colon is inside
    // the brackets, so there is no port and nothing is returned.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // The bracketed form skips its own outer pair; the plain form searches from 0, so a bracket
  // anywhere, even in the port, refuses the text.
  if (hostport.find('[', noOpen) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', noClose) != std::string_view::npos) return std::nullopt;
  return HostPort{host, hostport.substr(colon + 1)};
}

// The host without a port: what SplitHostPort finds, else the whole host
// (an IPv6 literal without its brackets).
std::string URL::Hostname() const {
  if (std::optional<HostPort> hp = SplitHostPort(host)) return std::string(hp->host);
  std::string_view h = host;
  if (h.size() >= 2 && h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// A host without a port and one ending in a bare colon both give "".
std::string URL::Port() const {
  std::optional<HostPort> hp = SplitHostPort(host);
  return hp ? std::string(hp->port) : std::string();
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment goes first, so a "?" after the "#" is never taken for a query.
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  auto u = parse(main);
  if (!u) return std::unexpected(Wrap(u.error(), "parse {}", Quote(main)));
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return u;
  auto f = unescape(frag, Mode::Fragment);
  if (!f) return std::unexpected(Wrap(f.error(), "parse {}", Quote(raw)));
  u->fragment = std::move(*f);
  return u;
}

std::string Origin(std::string_view url) {
  Result<URL> u = ParseURL(url);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return {};
  std::string port = u->Port();
  while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  std::string host = ToLower(u->Hostname());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return u->scheme + "://" + host + ":" + port;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, not code points: "é" becomes "%C3%A9". They must be unsigned, or c >> 4 could
  // be a negative index into kUpperHex.
  for (unsigned char c : s) {
    if (shouldEscape(c, Mode::PathSegment)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace base
