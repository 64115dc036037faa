// The body of the console's settings save (POST /api/config), apart from
// the handler so that its decoding can be exercised on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"

namespace ui {

// The body of a settings save. An absent key, or null, keeps its setting;
// any other value, the empty string included, sets it.
struct SaveRequest {
  std::optional<std::string> ServerURL;
  std::optional<std::string> ClientID;
  std::optional<std::string> ClientSecret;
  std::optional<std::string> Proxy;
  std::optional<std::string> TallyHost;
  std::optional<int64_t> TallyPort;
  std::optional<std::string> TallyEncoding;
  std::optional<int64_t> TallyTimeoutMS;
  std::optional<std::string> TallyCompany;

  // Keys match without regard to case; unknown keys are ignored; whatever
  // follows the first JSON value is ignored.
  base::Error Decode(std::string_view body) {
    base::Result<base::json::Value> v = base::json::ParseFirst(body);
    if (!v) return v.error();
    using base::json::Into;
    return base::json::DecodeObject(*v, "",
                                    {
                                        {"server_url", Into(ServerURL)},
                                        {"client_id", Into(ClientID)},
                                        {"client_secret", Into(ClientSecret)},
                                        {"proxy", Into(Proxy)},
                                        {"tally_host", Into(TallyHost)},
                                        {"tally_port", Into(TallyPort)},
                                        {"tally_encoding", Into(TallyEncoding)},
                                        {"tally_timeout_ms", Into(TallyTimeoutMS)},
                                        {"tally_company", Into(TallyCompany)},
                                    });
  }

  // Copies every present setting but the secret into c. Fails, changing
  // nothing that matters (the caller drops c), when a masked proxy password
  // would be kept for another proxy or a setting cannot work.
  base::Error ApplyTo(config::Config& c) const {
    set(c.Server.BaseURL, ServerURL);
    set(c.Server.ClientID, ClientID);
    // The page shows the proxy with its password masked and sends it back
    // so: that keeps the stored password.
    if (Proxy) {
      base::Result<std::string> proxy = config::KeepProxyPassword(*Proxy, c.Server.Proxy);
      if (!proxy) return proxy.error();
      c.Server.Proxy = std::move(*proxy);
    }
    if (TallyHost) c.Tally.Host = std::string(base::TrimSpace(*TallyHost));
    set(c.Tally.Port, TallyPort);
    set(c.Tally.Encoding, TallyEncoding);
    set(c.Tally.TimeoutMS, TallyTimeoutMS);
    set(c.Tally.Company, TallyCompany);
    // Settings that cannot work are refused beside their field, never
    // saved to fail later where the operator does not look.
    config::Config normal = c;
    normal.Normalize();
    return normal.CheckFields();
  }

  // The secret as it is sealed: blanks around it are a slip of copy and
  // paste, never part of a secret. One that is blank through and through is
  // refused rather than taken for "clear the secret".
  base::Result<std::string> Secret() const {
    if (!ClientSecret) return std::string();
    std::string_view s = base::TrimSpace(*ClientSecret);
    if (s.empty() && !ClientSecret->empty()) {
      return std::unexpected(config::NewFieldError("client_secret", "The client secret cannot be blank"));
    }
    return std::string(s);
  }

 private:
  template <class T>
  static void set(T& field, const std::optional<T>& value) {
    if (value) field = *value;
  }
};

}  // namespace ui
