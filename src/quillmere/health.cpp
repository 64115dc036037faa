#include "quillmere/client.h"
#include "quillmere/internal.h"

namespace quillmere {

namespace {

// Any HTTPS address in the form a customer's server has.
constexpr std::string_view kExampleServerURL = "https://erp.example.com";

}  // namespace

base::Result<PingResult> Client::Ping(const base::Context& ctx) {
  PingResult answer;
  if (base::Error err = doCall(ctx, "GET", kPingPath, std::nullopt, decoderFor(answer))) {
    return std::unexpected(err);
  }
  return answer;
}

Health Client::CheckHealth(const base::Context& ctx) {
  auto start = base::Clock::now();
  Health h;
  h.BaseURL = baseURL_;
  h.ClientID = clientID_;
  if (baseURL_.empty()) {
    h.Message = "Quillmere server URL is not set.";
    h.Hint = "Enter the customer's server URL, e.g. " + std::string(kExampleServerURL);
  } else if (auto ping = Ping(ctx)) {
    h.OK = true;
    h.AgentID = ping->AgentID;
    h.AgentName = ping->AgentName;
    h.ServerTime = ping->ServerTime;
  } else if (const base::Error& err = ping.error(); base::Is(err, ErrNoCredentials())) {
    h.Message = "Client id and secret are not set.";
    h.Hint = "Paste the credentials issued for this agent in Quillmere.";
  } else if (IsProxyLogin(err)) {
    h.Message = "The proxy asks for a login (HTTP 407).";
    h.Hint = std::string(kProxyLoginHint);
  } else if (IsAuth(err)) {
    h.Message = "Quillmere rejected these credentials.";
    h.Hint = "Check the client id and secret, and that this agent is still enabled in Quillmere.";
  } else if (IsNotDeployed(err)) {
    h.NotDeployed = true;
    h.Message = "Server reached, but it has no Tally agent endpoints yet.";
    h.Hint =
        "The Quillmere side of this integration has not been deployed. The agent will keep running and start "
        "syncing once it is.";
  } else {
    h.Message = "Could not reach Quillmere at " + baseURL_ + ": " + err.Message();
    h.Hint = "Check the server URL, the machine's internet connection, and any proxy or firewall.";
  }
  h.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  return h;
}

}  // namespace quillmere
