#include "config/config.h"

#include <algorithm>
#include <optional>

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

namespace config {

namespace {

// A full http(s) address: it parses, names a host, and its scheme (lowered
// by parsing) is http or https.
bool isHTTPURL(const std::string& text) {
  auto u = base::ParseURL(text);
  return u && !u->host.empty() && (u->scheme == "http" || u->scheme == "https");
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

Config Default() { return Config{}; }

void Config::Normalize() {
  // Blanks and slashes may alternate at the end ("https://erp/ /"): strip
  // both until neither is left, so that the address keeps both promises and
  // normalising it again changes nothing.
  std::string_view url = base::TrimSpace(Server.BaseURL);
  while (url.ends_with('/')) url = base::TrimSpace(url.substr(0, url.size() - 1));
  Server.BaseURL = std::string(url);
  Server.ClientID = trimmed(Server.ClientID);
  Server.Proxy = trimmed(Server.Proxy);
  if (base::EqualFold(Server.Proxy, "system")) Server.Proxy.clear();
  if (Tally.Host.empty()) Tally.Host = "127.0.0.1";
  if (Tally.Port < 1) Tally.Port = 9000;
  if (Tally.Encoding != "utf8") Tally.Encoding = "utf16le";
  if (Tally.TimeoutMS < 1) Tally.TimeoutMS = 180000;
  Tally.Company = trimmed(Tally.Company);
  if (UI.Port < 1) UI.Port = 9765;
}

base::Error Config::Validate() const {
  std::vector<std::string> problems;
  if (Server.BaseURL.empty()) {
    problems.emplace_back("Quillmere server URL is not set");
  } else if (!isHTTPURL(Server.BaseURL)) {
    problems.emplace_back("Quillmere server URL must be a full http(s):// URL");
  }
  if (Server.ClientID.empty()) problems.emplace_back("client id is not set");
  if (Server.ClientSecretSealed.empty()) problems.emplace_back("client secret is not set");
  if (!Server.Proxy.empty() && !base::EqualFold(Server.Proxy, "none") && !isHTTPURL(Server.Proxy)) {
    problems.emplace_back(R"(proxy must be "system", "none" or a full http(s):// URL)");
  }
  if (problems.empty()) return {};
  return base::New(base::Join(problems, "; "));
}

namespace {

base::Error checkServerURL(const std::string& url) {
  if (url.empty() || isHTTPURL(url)) return {};
  if (url.find("://") == std::string::npos) {
    return NewFieldError("server_url", fmt::format("Add https:// (or http:// for a server without TLS) to the "
                                                   "address: https://{}",
                                                   url));
  }
  return NewFieldError("server_url",
                       "Enter the full server address, starting with https:// or http:// \u2014 for example "
                       "https://erp.example.com");
}

base::Error checkProxy(const std::string& proxy) {
  if (proxy.empty() || base::EqualFold(proxy, "none") || isHTTPURL(proxy)) return {};
  return NewFieldError("proxy",
                       "Enter \"system\", \"none\" or the proxy's full address, such as http://proxy.example.com:8080 "
                       "(with a login: http://user:password@proxy.example.com:8080)");
}

// Tally's host is a computer name or an address alone: a scheme or a port
// typed into it would otherwise surface only as a failed request.
base::Error checkTallyHost(const std::string& host) {
  const auto split = [](const std::string& name, const std::string& port) {
    if (port.empty()) {
      return NewFieldError("tally_host", fmt::format("Enter the host alone, without a scheme: {}", name));
    }
    return NewFieldError("tally_host", fmt::format("Enter the host alone ({}) and the port in Port ({})", name, port));
  };
  if (host.find("://") != std::string::npos) {
    if (auto u = base::ParseURL(host); u && !u->Hostname().empty()) return split(u->Hostname(), u->Port());
  } else if (auto hp = base::SplitHostPort(host); hp && !hp->port.empty() && base::ParseHost(host)) {
    return split(std::string(hp->host), std::string(hp->port));
  } else if (base::ParseHost(host) || (host.find(':') != std::string::npos && base::ParseHost("[" + host + "]"))) {
    return {};
  }
  return NewFieldError("tally_host",
                       "Enter the name or address of the computer running Tally, for example 127.0.0.1 or tally-pc");
}

}  // namespace

base::Error Config::CheckFields() const {
  if (base::Error err = checkServerURL(Server.BaseURL)) return err;
  if (base::Error err = checkProxy(Server.Proxy)) return err;
  if (base::Error err = checkTallyHost(Tally.Host)) return err;
  if (Tally.Port > 65535) return NewFieldError("tally_port", "Enter a port from 1 to 65535 (Tally's default is 9000)");
  return {};
}

std::vector<std::string> Config::MissingFields() const {
  std::vector<std::string> out;
  if (Server.BaseURL.empty()) out.emplace_back("server_url");
  if (Server.ClientID.empty()) out.emplace_back("client_id");
  if (Server.ClientSecretSealed.empty()) out.emplace_back("client_secret");
  return out;
}

std::string Config::TallyAddress() const {
  if (Tally.Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Tally.Host, Tally.Port);
  return fmt::format("{}:{}", Tally.Host, Tally.Port);
}

void ServerConfig::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("base_url", BaseURL);
  w.Field("client_id", ClientID);
  w.Field("client_secret_sealed", ClientSecretSealed);
  if (!Proxy.empty()) w.Field("proxy", Proxy);
  w.EndObject();
}

void TallyConfig::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("host", Host);
  w.Field("port", Port);
  w.Field("encoding", Encoding);
  w.Field("timeout_ms", TimeoutMS);
  w.Field("company", Company);
  w.EndObject();
}

void UIConfig::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("port", Port);
  w.EndObject();
}

void Config::ToJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Field("server", Server);
  w.Field("tally", Tally);
  w.Field("ui", UI);
  w.EndObject();
}

base::Error DecodeJSON(std::string_view text, Config& cfg) {
  auto doc = base::json::Parse(text);
  if (!doc) return doc.error();
  using base::json::Into;
  using base::json::Value;
  ServerConfig& s = cfg.Server;
  TallyConfig& t = cfg.Tally;
  UIConfig& u = cfg.UI;
  return base::json::DecodeObject(*doc, "",
                                  {
                                      {"server",
                                       [&s](const Value& v, const std::string& path) {
                                         return base::json::DecodeObject(
                                             v, path,
                                             {{"base_url", Into(s.BaseURL)},
                                              {"client_id", Into(s.ClientID)},
                                              {"client_secret_sealed", Into(s.ClientSecretSealed)},
                                              {"proxy", Into(s.Proxy)}});
                                       }},
                                      {"tally",
                                       [&t](const Value& v, const std::string& path) {
                                         return base::json::DecodeObject(v, path,
                                                                         {{"host", Into(t.Host)},
                                                                          {"port", Into(t.Port)},
                                                                          {"encoding", Into(t.Encoding)},
                                                                          {"timeout_ms", Into(t.TimeoutMS)},
                                                                          {"company", Into(t.Company)}});
                                       }},
                                      {"ui",
                                       [&u](const Value& v, const std::string& path) {
                                         return base::json::DecodeObject(v, path, {{"port", Into(u.Port)}});
                                       }},
                                  });
}

namespace {

// Where the password of a URL's user information stands in the text: its
// offset and length. Nothing without one.
std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t start = scheme + 3;
  size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::pair{start + colon + 1, at - colon - 1};
}

}  // namespace

std::string MaskProxy(std::string_view proxy) {
  std::string out(proxy);
  if (auto span = passwordSpan(proxy); span && span->second > 0)
    out.replace(span->first, span->second, kMaskedPassword);
  return out;
}

base::Result<std::string> KeepProxyPassword(std::string_view submitted, std::string_view stored) {
  std::string out(submitted);
  auto sent = passwordSpan(submitted);
  auto kept = passwordSpan(stored);
  if (sent && kept && submitted.substr(sent->first, sent->second) == kMaskedPassword) {
    std::string rest(submitted), storedRest(stored);
    rest.erase(sent->first, sent->second);
    storedRest.erase(kept->first, kept->second);
    if (rest != storedRest) {
      return std::unexpected(
          NewFieldError("proxy",
                        "Enter the proxy password again for the new proxy address \u2014 it is only ever sent to the "
                        "proxy it was entered for"));
    }
    out.replace(sent->first, sent->second, stored.substr(kept->first, kept->second));
  }
  return out;
}

base::Error NewFieldError(std::string field, std::string message) {
  return base::Error::WithDetail(FieldError{std::move(field)}, std::move(message));
}

std::string FieldOf(const base::Error& err) {
  const FieldError* f = base::As<FieldError>(err);
  return f ? f->Field : std::string();
}

base::Error SecretStaysWith(const Config& from, const Config& to) {
  // An address that names no server sends the secret nowhere; any server
  // but the one it was entered for must be given it anew.
  const std::string origin = base::Origin(to.Server.BaseURL);
  if (!origin.empty() && origin != base::Origin(from.Server.BaseURL)) {
    return NewFieldError("client_secret",
                         "Enter the client secret for the new server address \u2014 it is only ever sent to the "
                         "server it was entered for");
  }
  // Over https a proxy only relays the encrypted stream; over plain http it
  // reads every request, the sign-in with the secret included.
  const bool plain = base::Origin(to.Server.BaseURL).starts_with("http:");
  const bool viaProxy = !to.Server.Proxy.empty() && !base::EqualFold(to.Server.Proxy, "none") &&
                        !base::EqualFold(to.Server.Proxy, "direct");
  if (plain && viaProxy && to.Server.Proxy != from.Server.Proxy) {
    return NewFieldError("client_secret",
                         "Enter the client secret again to use this proxy \u2014 with a plain http:// server address "
                         "the proxy reads it");
  }
  return {};
}

}  // namespace config
