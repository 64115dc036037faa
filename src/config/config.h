// The agent's settings: how to reach the Quillmere server, how to reach
// Tally, and where the settings console listens. A plain copyable value; the
// Store holds the one live copy and hands out copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace config {

struct ServerConfig {
  std::string BaseURL;             // base_url: the customer's server, no trailing "/"
  std::string ClientID;            // client_id
  std::string ClientSecretSealed;  // client_secret_sealed: set only through Store::SetClientSecret
  std::string Proxy;               // proxy: "" system settings, "none" direct, else a proxy URL

  void ToJSON(base::json::Writer& w) const;
};

struct TallyConfig {
  std::string Host = "127.0.0.1";
  int64_t Port = 9000;
  std::string Encoding = "utf16le";  // exactly "utf16le" or "utf8" once normalised
  int64_t TimeoutMS = 180000;
  std::string Company;  // "" means whichever company is open in Tally

  void ToJSON(base::json::Writer& w) const;
};

struct UIConfig {
  int64_t Port = 9765;

  void ToJSON(base::json::Writer& w) const;
};

struct Config {
  ServerConfig Server;
  TallyConfig Tally;
  UIConfig UI;

  // Repairs the record in place: trims what is trimmed, folds "system" to an
  // empty proxy, and puts defaults in place of missing or out-of-range
  // Tally and UI values. Never fails; leaves ClientSecretSealed alone.
  void Normalize();

  // No error when the agent counts as configured; otherwise one error whose text
  // lists every problem, joined with "; ".
  base::Error Validate() const;

  // Why a setting as typed on the settings page cannot work, as a
  // FieldError of that field with what to enter instead; no error when
  // every set value can work (an empty one is merely missing, see
  // MissingFields). Run over the normalised record a save would store.
  base::Error CheckFields() const;

  // The page's keys of the settings still needed before the agent can sign
  // in: "server_url", "client_id", "client_secret", in that order.
  std::vector<std::string> MissingFields() const;

  // Tally's gateway as host:port (an IPv6 host in brackets).
  std::string TallyAddress() const;

  // The settings file's layout: server, tally, ui, each in field order.
  void ToJSON(base::json::Writer& w) const;
};

// The record with every default in place.
Config Default();

// What stands for a proxy password wherever the proxy setting is shown.
inline constexpr std::string_view kMaskedPassword = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The proxy setting as it may be shown: the password of a
// scheme://user:password@host URL replaced by kMaskedPassword, the rest as
// written.
std::string MaskProxy(std::string_view proxy);

// The proxy setting a save stores: submitted as given, except that a
// password sent back in its masked form keeps the password of stored. The
// stored password belongs to the proxy it was entered for: kept for another
// scheme, user, host or port it would go there, so that fails (a FieldError
// of "proxy").
base::Result<std::string> KeepProxyPassword(std::string_view submitted, std::string_view stored);

// Typed detail of an error about one setting: the JSON key of the settings
// page's field (as the console's save takes it) beside which the operator is
// told.
struct FieldError {
  std::string Field;
};
// An error with this text about field.
base::Error NewFieldError(std::string field, std::string message);
// The field an error is about, or "".
std::string FieldOf(const base::Error& err);

// The stored client secret belongs to the server it was entered for: why a
// change from `from` to `to` must not keep it (a FieldError of
// "client_secret"), or no error. It must not when `to` names a server of
// another origin (scheme, host, port), or a plain http:// server reached
// through another proxy, which would read it. An address that names no
// server keeps it: it goes nowhere.
base::Error SecretStaysWith(const Config& from, const Config& to);

// Decodes config.json's text over cfg field by field: present keys
// replace, absent keys and nulls keep, unknown keys are ignored, key
// names match without regard to case, wrong types fail.
base::Error DecodeJSON(std::string_view text, Config& cfg);

}  // namespace config
