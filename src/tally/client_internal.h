// The Tally client's small helpers, open to the package and its tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tally/node.h"
#include "tally/requests.h"

namespace tally {

// The hint of every failure to reach Tally.
extern const char* const kConnectionHint;
// The hint of every time-out.
extern const char* const kTimeoutHint;

// True when err's chain holds a refused connection, as the HTTP client
// classified it (net::FailureKind::Refused).
bool isConnRefused(const base::Error& err);

// The usual MIME form of a header name: the first letter and every letter
// after a hyphen upper case, the rest lower case ("TE" becomes "Te"). A name
// holding a space or any other byte not allowed in header names is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True for the names a relayed request may not set: the framing and
// hop-by-hop headers, Accept-Encoding (the answer must come back as Tally
// wrote it), and every Proxy-* header.
bool dropHeader(std::string_view name);

// A problem with address (host:port, an IPv6 host in brackets) that stops
// url, "http://ADDRESS/", from being a request to that host: a byte no URL
// host holds, among them the "/", "?", "#" and "@" that would end the host
// early; an IPv6 zone is written "%25zone". No error when it is usable.
base::Error checkAddress(std::string_view address, std::string_view url);
// A port beyond 65535 is kept as the setting holds it but never used as
// another port: every attempt fails at once with this error.
base::Error checkPort(int64_t port);

// The Msg of the first tally::Error in err's chain, else err's own text.
std::string messageOf(const base::Error& err);

// True when text, trimmed of white space, is "yes" in any letter case.
bool isYes(std::string_view text);

// The first non-empty value, or "".
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// The companies of a tree: the COMPANY children of the innermost wrapper
// (ENVELOPE, BODY, DATA, IMPORTDATA, REQUESTDATA, COLLECTION), else every
// COMPANY below the root; those without a name are skipped.
std::vector<Company> parseCompanies(const Node& root);

}  // namespace tally
