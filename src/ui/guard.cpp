// The console's guard: what a request's head must hold before anything
// serves it. Only this computer's own pages may reach the console: one Host
// header naming it, an Origin (when there is one) that is the console's own,
// an unambiguous body length and JSON for the API's POSTs.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "ui/internal.h"
#include "ui/server.h"

namespace ui {

// A host-and-port text names this console: a loopback host name, and the
// console's port when a port is given at all.
bool isLocalHost(std::string_view hostport, int64_t port) {
  std::string_view host = hostport;
  if (std::optional<base::HostPort> hp = base::SplitHostPort(hostport)) {
    if (!hp->port.empty() && hp->port != std::to_string(port)) return false;
    host = hp->host;
  }
  std::string lower = base::ToLower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

// An Origin header names this console's own site. An origin without a port
// stands for its scheme's default port: a browser sends "http://localhost"
// from a page on port 80, which is another site unless the console itself
// listens there.
bool isLocalOrigin(std::string_view origin, int64_t port) {
  base::Result<base::URL> u = base::ParseURL(origin);
  if (!u) return false;
  std::string hostport = u->host;
  std::optional<base::HostPort> hp = base::SplitHostPort(hostport);
  if (!hp || hp->port.empty()) {
    int defaultPort = u->scheme == "http" ? 80 : u->scheme == "https" ? 443 : 0;
    if (defaultPort == 0) return false;
    if (!hp) hostport += ':';
    hostport += std::to_string(defaultPort);
  }
  return isLocalHost(hostport, port);
}

namespace {

// A header value the guard accepts at all: nothing the parser would decode
// (a percent sign) or cut (control characters, NUL among them).
bool plainValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '%' || u < 0x20 || u == 0x7f;
  });
}

// The values of every header called name, as sent.
std::vector<std::string_view> valuesOf(const std::vector<RawHeader>& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const RawHeader& h : headers) {
    if (base::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// The one value of a header that may appear once, when it is plain; "" and
// false for a duplicate or a value that is not plain.
std::pair<std::string_view, bool> singleValue(const std::vector<RawHeader>& headers, std::string_view name) {
  std::vector<std::string_view> values = valuesOf(headers, name);
  if (values.size() > 1) return {"", false};
  std::string_view v = values.empty() ? std::string_view() : values[0];
  return {v, plainValue(v)};
}

// Why the body's length is in doubt (Content-Length beside
// Transfer-Encoding, or lengths that disagree), or nothing.
std::optional<std::string_view> conflictingFraming(const std::vector<RawHeader>& headers) {
  std::vector<std::string_view> lengths = valuesOf(headers, "Content-Length");
  if (lengths.empty()) return std::nullopt;
  if (!valuesOf(headers, "Transfer-Encoding").empty()) return "Content-Length with Transfer-Encoding";
  std::optional<std::string_view> first;
  for (std::string_view v : lengths) {
    for (std::string_view part : base::Split(v, ",")) {
      part = base::TrimSpace(part);
      if (!first) first = part;
      if (part != *first) return "conflicting Content-Length headers";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<RawHeader>> parseRawHeaders(std::string_view head) {
  std::vector<RawHeader> out;
  std::vector<std::string_view> lines = base::Split(head, "\n");
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    // A line ended by a bare line feed: the HTTP library skips such a line
    // and reads on past an empty one, so it would take headers from beyond
    // the end of the head the guard read.
    if (!lines[i].ends_with('\r')) return std::nullopt;
  }
  for (size_t i = 1; i < lines.size(); i++) {  // the first line is the request line
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A folded line or one without a name would be read differently by
    // different parsers.
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.push_back({line.substr(0, colon), value});
  }
  return out;
}

// The guard reads the head as it came, not the parser's decoded headers: a
// parser that percent-decodes values or cuts them at NUL, or keeps only the
// first of two, must not decide what the guard sees.
std::optional<Refusal> checkHead(std::string_view rawHead, std::string_view method, std::string_view path,
                                 int64_t port) {
  std::optional<std::vector<RawHeader>> headers = parseRawHeaders(rawHead);
  if (!headers) return Refusal{400, "malformed request header"};
  // One Host header, naming this console (a second one is not guessed at).
  auto [host, hostOK] = singleValue(*headers, "Host");
  if (valuesOf(*headers, "Host").size() != 1 || !hostOK || !isLocalHost(host, port)) {
    return Refusal{403, "invalid Host header"};
  }
  auto [origin, originOK] = singleValue(*headers, "Origin");
  if (!originOK || (!origin.empty() && !isLocalOrigin(origin, port))) {
    return Refusal{403, "cross-origin requests are not allowed"};
  }
  if (std::optional<std::string_view> why = conflictingFraming(*headers)) return Refusal{400, *why};
  auto [type, typeOK] = singleValue(*headers, "Content-Type");
  if (path.starts_with("/api/") && method == "POST" && (!typeOK || !type.starts_with("application/json"))) {
    return Refusal{415, "expected Content-Type: application/json"};
  }
  return std::nullopt;
}

bool Server::guard(const httplib::Request& req, std::string_view rawHead, httplib::Response& res) const {
  if (std::optional<Refusal> refused = checkHead(rawHead, req.method, req.path, Port())) {
    writeText(res, refused->status, refused->text);
    return false;
  }
  res.set_header("Cache-Control", "no-store");
  return true;
}

}  // namespace ui
