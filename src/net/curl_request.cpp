// The curl backend's checks of a request before it goes out: the method and
// header names, the header values, the URL's scheme and host; and the header
// lists handed to curl.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "net/curl_internal.h"

namespace net::internal {

namespace {

// Compares unsigned bytes, so 0x80 and up pass while CR, LF and NUL fail; a CR LF inside a value
// could otherwise start a header line of its own.
bool isValidHeaderValue(std::string_view v) {
  return std::ranges::none_of(v, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool appendTo(SList& list, const std::string& line) {
  // For a non-empty list the returned head is the pointer already owned, so ownership is released
  // before reset, which would otherwise free the list it takes over. On failure the old list stays
  // owned and intact.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  // strchr also finds the NUL that ends its string, so a zero byte has to be excluded by hand.
  return std::ranges::all_of(
      s, [](unsigned char c) { return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr); });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Result<Target> parseTarget(const std::string& url) {
  // Checked on the whole string first, because c_str() below ends at an embedded NUL and curl
  // would parse only the part before it.
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::unexpected(base::New("invalid control character in URL"));
  }
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return std::unexpected(base::New("out of memory"));
  // With no flags curl does not guess a scheme: example.com/x is an error here instead of becoming
  // http.
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return std::unexpected(base::Errorf("invalid URL: {}", lowerFirst(curl_url_strerror(uc))));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  Target t;
  std::string s = scheme ? scheme : "";
  t.https = s == "https";
  t.host = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s != "http" && !t.https) return std::unexpected(base::Errorf("unsupported protocol scheme {}", base::Quote(s)));
  if (t.host.empty()) return std::unexpected(base::New("no host in request URL"));
  return t;
}

base::Result<RequestHeaders> requestHeaders(const Request& req, bool keepAlive) {
  RequestHeaders out;
  bool accept = false, expect = false, contentType = false, connection = false;
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return std::unexpected(base::Errorf("invalid header field name {}", base::Quote(name)));
    if (!isValidHeaderValue(value)) {
      return std::unexpected(base::Errorf("invalid header field value for {}", base::Quote(name)));
    }
    if (EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
        EqualFoldASCII(name, "Transfer-Encoding")) {
      // Dropped only after the checks above, so a control character in a Host value still fails
      // the request.
      continue;
    }
    accept |= EqualFoldASCII(name, "Accept");
    expect |= EqualFoldASCII(name, "Expect");
    contentType |= EqualFoldASCII(name, "Content-Type");
    connection |= EqualFoldASCII(name, "Connection");
    out.callerAcceptEncoding |= EqualFoldASCII(name, "Accept-Encoding");
    // Trimmed first, so a value of blanks alone counts as empty and X-A goes out as "X-A;", since
    // "X-A:" would tell curl to leave the header out.
    std::string_view v = trimOWS(value);
    // "Name;" is how curl spells a header with an empty value.
    ok = ok && appendTo(out.list, v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  if (!accept) ok = ok && appendTo(out.list, "Accept:");
  if (!expect) ok = ok && appendTo(out.list, "Expect:");
  if (!contentType) ok = ok && appendTo(out.list, "Content-Type:");
  if (!keepAlive && !connection) ok = ok && appendTo(out.list, "Connection: close");
  ok = ok && appendTo(out.proxyList, "Proxy-Connection:");
  // One check covers all the appends: after the first failure ok short-circuits the later ones.
  if (!ok) return std::unexpected(base::New("out of memory"));
  return out;
}

}  // namespace net::internal
