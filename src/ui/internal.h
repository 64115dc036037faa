// What the console's server, its guard, its file server and its API
// handlers share inside package ui.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "base/context.h"
#include "base/json.h"
#include "ui/server.h"
#include "ui/socket.h"

namespace ui {

// One API route: a method ("GET", which also answers HEAD, or "POST"), an
// exact path and its handler. The body reader is there for POST routes.
struct Server::Route {
  std::string method;
  std::string path;
  std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader*)> handle;
};

// The guard's tests of the Host header and of the Origin header, for a
// console on port.
bool isLocalHost(std::string_view hostport, int64_t port);
bool isLocalOrigin(std::string_view origin, int64_t port);

// One header line of a request head as sent: the name as written, the
// value without the blanks around it, nothing decoded.
struct RawHeader {
  std::string_view name, value;
};
// The header lines of a raw request head; nothing when a line is neither a
// header nor the end of the head (no colon, no name, a folded line) or
// ends in a bare line feed.
std::optional<std::vector<RawHeader>> parseRawHeaders(std::string_view head);

// Why the guard turns a request away: the status and the plain text of
// the answer.
struct Refusal {
  int status;
  std::string_view text;
};
// The guard's decision on a request to a console on port, from its head as
// the peer sent it (SocketStream::RawHead) and the method and path the
// parser read: nothing when the request may go on.
std::optional<Refusal> checkHead(std::string_view rawHead, std::string_view method, std::string_view path,
                                 int64_t port);

// The largest settings body the API reads.
inline constexpr size_t kMaxBody = 65536;

// Compact JSON and a line feed, with <, > and & escaped inside strings.
template <class T>
void writeJSON(httplib::Response& res, int status, const T& value) {
  res.status = status;
  res.set_content(base::json::Encode(value) + "\n", "application/json; charset=utf-8");
}

// A plain text answer (the guard's refusals, the file server's 404).
void writeText(httplib::Response& res, int status, std::string_view message);

// {"error": message}, and "field" naming the setting it concerns when there
// is one (the page shows the message beside that field).
void writeError(httplib::Response& res, int status, std::string_view message, std::string_view field = {});

// The request the calling thread is serving has had its body read to the
// end, so its connection may carry another request. (A connection whose
// request body was left unread is closed after the answer.)
void bodyRead();

// The context of a request that may take long: it ends after limit, when
// the browser goes away, or when the server cuts the connections left at
// shutdown. Made and used on the thread that serves the request.
class RequestScope {
 public:
  explicit RequestScope(std::chrono::nanoseconds limit);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  base::CancelFunc cancelGone_;  // called by the watch
  std::optional<DisconnectWatch> watch_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace ui
