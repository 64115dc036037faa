// What the tray shows, apart from the tray itself: the state word, the
// display text and whether to offer starting the service, derived from the
// service manager and the settings console's status call. Kept free of any
// tray library so that every platform's tray shares it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace cmd {

// The relay's state and summary as the settings console reports them, and
// what became of the last request's result.
struct RelayState {
  std::string state;
  std::string summary;
  std::string delivery;   // last_rpc.delivery; empty when there is no last request
  std::string tallyDown;  // tally_down_since; empty while Tally answers
};

struct TrayView {
  std::string state;  // a relay state word; the service's own trouble reads as Degraded or Connecting
  std::string text;   // the status line and the tooltip's second half
  bool showStart = false;
  bool settings = true;  // whether Settings may open the page: false while another program holds its port
};

// Who listens on the settings port: the service's own process, another
// program, or not known (nobody listens, or the system does not say).
enum class PortOwner { Unknown, Service, Other };

// The table of what the tray shows for the service, the settings port's
// owner and the status call. While another program holds the port, the
// tray neither asks it for a status nor sends the operator there.
TrayView trayView(bool installed, bool running, PortOwner owner, int64_t port, const base::Result<RelayState>& status);

// The process listening on 127.0.0.1:port (or on every address), as the
// system tells; nothing where it does not (no tray on this system, or
// Wine, which gives no owner).
std::optional<int64_t> listenerProcess(int64_t port);

// The icon for a state word: "ok", "busy", "bad" or "idle".
std::string_view iconFor(std::string_view state);

// The bytes of one of the four built-in icons ("ok", "busy", "idle", "bad"),
// or nothing.
std::optional<std::string_view> iconBytes(std::string_view name);

// The settings console's port as the settings file says; 9765 when the
// file cannot be read.
int64_t uiPort();

// The tray's window onto the service.
class ServiceView {
 public:
  // The settings console on 127.0.0.1:port.
  explicit ServiceView(int64_t port);

  const std::string& URL() const { return baseURL_; }
  // Who holds the settings port: compared with the service's process as
  // the service manager reports it.
  PortOwner owner();

  // The state word, the display text and the start flag, from the service
  // manager and the status call.
  TrayView view();
  // GET <baseURL>/api/status, within 3 seconds: the relay's state and
  // summary, "HTTP <code>" for an answer other than 200, or why the call or
  // the body failed.
  base::Result<RelayState> status();

 private:
  int64_t port_;
  std::string baseURL_;
  std::unique_ptr<net::Client> httpc_;
};

}  // namespace cmd
