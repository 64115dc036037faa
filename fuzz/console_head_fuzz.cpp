// Any bytes a local process can send to the settings console, read as the
// console reads them: the HTTP library parses the request from a stream,
// and the guard decides on the head as it came (ui::HeadOf, ui::checkHead).
// Whatever the bytes, nothing crashes, and a request the guard lets through
// is one the parser reads the same way: one Host header that names this
// console, no Origin or this console's own, no percent sign or control
// character in either, and the same values in the parser's headers. The
// decision does not depend on the case of header names, and a line ended by
// a bare line feed makes any head malformed.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/text.h"
#include "check.h"
#include "input.h"
#include "ui/internal.h"
#include "ui/socket.h"

namespace {

constexpr int64_t kPort = 9765;

// The bytes of one connection, read once; what is written is kept.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = static_cast<int>(kPort);
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

 private:
  std::string_view in_;
};

class Reader final : public httplib::Server {
 public:
  bool Serve(httplib::Stream& stream) {
    bool closed = false;
    return process_request(stream, true, closed, nullptr);
  }
};

// The header lines of a head, each with its name in lower case and its
// value without surrounding blanks, read independently of the guard's own
// reader; nothing when a line is not a plain "name: value".
std::optional<std::vector<std::pair<std::string, std::string>>> headerLines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  bool first = true;
  for (std::string_view line : base::Split(head, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return std::nullopt;
    out.emplace_back(base::ToLower(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return out;
}

std::vector<std::string> valuesOf(const std::vector<std::pair<std::string, std::string>>& lines,
                                  std::string_view lowerName) {
  std::vector<std::string> out;
  for (const auto& [name, value] : lines) {
    if (name == lowerName) out.push_back(value);
  }
  return out;
}

bool plain(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (c == '%' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// A loopback name, bare or in brackets, alone or with an empty port or the
// console's own.
bool namesConsole(std::string_view hostport) {
  const std::string lower = base::ToLower(hostport);
  for (std::string_view name : {"localhost", "127.0.0.1", "::1"}) {
    const std::string bracketed = "[" + std::string(name) + "]";
    for (const std::string& host : {std::string(name), bracketed}) {
      if (lower == host) return true;
      if (host.find(':') != std::string::npos && host[0] != '[') continue;  // "::1:80" has no port
      if (lower == host + ":" || lower == host + ":" + std::to_string(kPort)) return true;
    }
  }
  return false;
}

// The head with the letters of every header name swapped in case.
std::string swappedNames(std::string_view head) {
  std::string out(head);
  size_t line = out.find('\n');  // the request line keeps its case
  while (line != std::string::npos && line + 1 < out.size()) {
    const size_t start = line + 1;
    line = out.find('\n', start);
    const size_t colon = out.find(':', start);
    for (size_t i = start; colon != std::string::npos && i < colon && i < line; i++) {
      const char c = out[i];
      if (c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

void checkAccepted(std::string_view head, const httplib::Request& req) {
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
  }
  auto lines = headerLines(head);
  FUZZ_CHECK(lines.has_value());
  const std::vector<std::string> hosts = valuesOf(*lines, "host");
  FUZZ_CHECK(hosts.size() == 1 && plain(hosts[0]) && namesConsole(hosts[0]));
  std::vector<std::string> origins = valuesOf(*lines, "origin");
  FUZZ_CHECK(origins.size() <= 1);
  // An empty Origin is none, to the guard and to the library alike.
  if (!origins.empty() && origins[0].empty()) origins.clear();
  if (!origins.empty()) FUZZ_CHECK(plain(origins[0]));
  if (req.method == "POST" && req.path.starts_with("/api/")) {
    const std::vector<std::string> types = valuesOf(*lines, "content-type");
    FUZZ_CHECK(types.size() == 1 && types[0].starts_with("application/json"));
  }
  // The parser saw the Host and Origin the guard judged, and no other.
  FUZZ_CHECK(req.get_header_value_count("Host") == 1 && req.get_header_value("Host") == hosts[0]);
  FUZZ_CHECK(req.get_header_value_count("Origin") == origins.size());
  if (!origins.empty()) FUZZ_CHECK(req.get_header_value("Origin") == origins[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const std::string_view head = ui::HeadOf(in);

  MemoryStream stream(in);
  Reader reader;
  bool reached = false;
  reader.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    reached = true;
    const std::optional<ui::Refusal> refused = ui::checkHead(head, req.method, req.path, kPort);
    if (refused) {
      FUZZ_CHECK(refused->status == 400 || refused->status == 403 || refused->status == 415);
      FUZZ_CHECK(!refused->text.empty());
      res.status = refused->status;
    } else {
      checkAccepted(head, req);
      res.status = 204;
    }
    // The same head with its names' case swapped gets the same decision.
    const std::optional<ui::Refusal> again = ui::checkHead(swappedNames(head), req.method, req.path, kPort);
    FUZZ_CHECK(again.has_value() == refused.has_value());
    if (refused) FUZZ_CHECK(again->status == refused->status && again->text == refused->text);
    // With one line ended by a bare line feed it is malformed.
    // (A CR before the CRLF would end the line again.)
    if (const size_t crlf = head.find("\r\n");
        crlf != std::string_view::npos && (crlf == 0 || head[crlf - 1] != '\r')) {
      std::string bare(head);
      bare.erase(crlf, 1);
      const std::optional<ui::Refusal> malformed = ui::checkHead(bare, req.method, req.path, kPort);
      FUZZ_CHECK(malformed && malformed->status == 400 && malformed->text == "malformed request header");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  reader.Serve(stream);
  // A request that reached the guard was answered.
  if (reached) FUZZ_CHECK(stream.out.starts_with("HTTP/1.1 "));
  return 0;
}
