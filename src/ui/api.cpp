// The console's JSON API: status, settings, saving, the two connection
// tests and recent log entries.
#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "logging/log.h"
#include "ui/internal.h"
#include "ui/save_request.h"

namespace ui {

namespace {

using namespace std::chrono_literals;

// How long each connection test may take.
constexpr auto kTallyTestLimit = 45s;
constexpr auto kServerTestLimit = 30s;

// The settings as the API shows them; every key always present, never the
// secret itself.
struct ConfigView {
  std::string ServerURL;
  std::string ClientID;
  bool HasClientSecret = false;
  std::string SecretStorage;
  std::string Proxy;
  std::string TallyHost;
  int64_t TallyPort = 0;
  std::string TallyEncoding;
  int64_t TallyTimeoutMS = 0;
  std::string TallyCompany;
  std::string ConfigPath;
  int64_t UIPort = 0;
  std::vector<std::string> Missing;  // settings still needed before the agent can sign in

  void ToJSON(base::json::Writer& w) const {
    w.BeginObject()
        .Field("server_url", ServerURL)
        .Field("client_id", ClientID)
        .Field("has_client_secret", HasClientSecret)
        .Field("secret_storage", SecretStorage)
        .Field("proxy", Proxy)
        .Field("tally_host", TallyHost)
        .Field("tally_port", TallyPort)
        .Field("tally_encoding", TallyEncoding)
        .Field("tally_timeout_ms", TallyTimeoutMS)
        .Field("tally_company", TallyCompany)
        .Field("config_path", ConfigPath)
        .Field("ui_port", UIPort)
        .Field("missing", Missing)
        .EndObject();
  }
};

ConfigView view(const config::Store& store) {
  config::Config c = store.Get();
  return ConfigView{
      .ServerURL = c.Server.BaseURL,
      .ClientID = c.Server.ClientID,
      .HasClientSecret = store.HasClientSecret(),
      .SecretStorage = store.SealerName(),
      .Proxy = config::MaskProxy(c.Server.Proxy),
      .TallyHost = c.Tally.Host,
      .TallyPort = c.Tally.Port,
      .TallyEncoding = c.Tally.Encoding,
      .TallyTimeoutMS = c.Tally.TimeoutMS,
      .TallyCompany = c.Tally.Company,
      .ConfigPath = store.Path(),
      .UIPort = c.UI.Port,
      .Missing = c.MissingFields(),
  };
}

// Something the operator must act on that the relay's state does not
// show: what happened and what to do about it.
struct Problem {
  std::string Kind;  // "settings_file", "secret"
  std::string Message;
  std::string Action;

  void ToJSON(base::json::Writer& w) const {
    w.BeginObject().Field("kind", Kind).Field("message", Message).Field("action", Action).EndObject();
  }
};

std::vector<Problem> problems(const config::Store& store) {
  std::vector<Problem> out;
  if (base::Error err = store.LoadError()) {
    std::string aside = store.MovedAside();
    out.push_back(
        aside.empty()
            ? Problem{"settings_file",
                      "The settings file could not be read (" + err.Message() +
                          "); the agent is running on default settings.",
                      "Correct the file and restart the agent, or enter the settings here and save: the unreadable "
                      "file is then kept beside it."}
            : Problem{"settings_file",
                      "The settings file could not be read (" + err.Message() + "); it was kept as " + aside + ".",
                      "Check the settings shown here; copy anything missing from the kept file."});
  }
  if (store.HasClientSecret()) {
    if (auto secret = store.ClientSecret(); !secret) {
      out.push_back({"secret", "The stored client secret cannot be opened (" + secret.error().Message() + ").",
                     "Enter the client secret again and save."});
    }
  }
  return out;
}

bool isDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The request body, read through the size limit. A request that declares
// no body (neither Content-Length nor chunked encoding) has an empty one.
base::Result<std::string> readBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  const base::Error tooLarge = base::New("http: request body too large");
  if (req.has_header("Transfer-Encoding")) {
    if (!base::EqualFold(req.get_header_value("Transfer-Encoding"), "chunked")) {
      return std::unexpected(base::New("unsupported transfer encoding"));
    }
  } else if (req.has_header("Content-Length")) {
    std::string length = req.get_header_value("Content-Length");
    if (!isDigits(length)) return std::unexpected(base::New("bad Content-Length"));
    if (length.size() > 6 || std::stoul(length) > kMaxBody) return std::unexpected(tooLarge);
  } else {
    bodyRead();
    return std::string();
  }
  std::string body;
  bool over = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > kMaxBody) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) return std::unexpected(tooLarge);
  if (!ok) return std::unexpected(base::New("unexpected EOF"));
  bodyRead();
  return body;
}

// The limit query parameter of the log route: 1 to 2000, else 200. An
// optional sign is accepted before the digits.
int logLimit(std::string_view text) {
  constexpr int kDefault = 200;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  if (!isDigits(digits)) return kDefault;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || negative || n < 1 || n > 2000) return kDefault;
  return static_cast<int>(n);
}

// Logs a save with the settings it changed, so that an operator can tell
// that someone else changed them: their names, and the server address old
// and new, never a secret or a proxy password.
void logSaved(const config::Config& before, config::Config after, bool secretGiven) {
  after.Normalize();
  std::vector<std::string> changed;
  auto note = [&changed](std::string_view name, bool differs) {
    if (differs) changed.emplace_back(name);
  };
  note("server_url", before.Server.BaseURL != after.Server.BaseURL);
  note("client_id", before.Server.ClientID != after.Server.ClientID);
  note("client_secret", secretGiven);
  note("proxy", before.Server.Proxy != after.Server.Proxy);
  note("tally_host", before.Tally.Host != after.Tally.Host);
  note("tally_port", before.Tally.Port != after.Tally.Port);
  note("tally_encoding", before.Tally.Encoding != after.Tally.Encoding);
  note("tally_timeout_ms", before.Tally.TimeoutMS != after.Tally.TimeoutMS);
  note("tally_company", before.Tally.Company != after.Tally.Company);
  std::vector<logging::Attr> attrs = {{"changed", changed.empty() ? "nothing" : base::Join(changed, ",")}};
  if (before.Server.BaseURL != after.Server.BaseURL) {
    attrs.push_back({"server_url_was", config::MaskProxy(before.Server.BaseURL)});
    attrs.push_back({"server_url", config::MaskProxy(after.Server.BaseURL)});
  }
  logging::Log(logging::Level::Info, "settings saved from the config UI", attrs);
}

}  // namespace

std::vector<Server::Route> Server::routes() {
  return {
      {"GET", "/api/status", [this](const auto& req, auto& res, const auto*) { handleStatus(req, res); }},
      {"GET", "/api/config", [this](const auto& req, auto& res, const auto*) { handleGetConfig(req, res); }},
      {"POST", "/api/config",
       [this](const auto& req, auto& res, const auto* body) { handleSaveConfig(req, res, *body); }},
      {"POST", "/api/test-tally", [this](const auto& req, auto& res, const auto*) { handleTestTally(req, res); }},
      {"POST", "/api/test-server", [this](const auto& req, auto& res, const auto*) { handleTestServer(req, res); }},
      {"GET", "/api/logs", [this](const auto& req, auto& res, const auto*) { handleLogs(req, res); }},
  };
}

void Server::handleStatus(const httplib::Request&, httplib::Response& res) {
  // now lets the page count "12 s ago" and the retry countdown on the
  // agent's clock; started_at and uptime_ms say how long the agent has run.
  struct StatusAnswer {
    ConfigView config;
    relay::Status status;
    std::vector<Problem> problems;
    base::Time now;
    base::Time startedAt;
    void ToJSON(base::json::Writer& w) const {
      const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(now - startedAt);
      w.BeginObject()
          .Field("config", config)
          .Field("status", status)
          .Field("problems", problems)
          .Field("now", base::FormatRFC3339Nano(now))
          .Field("started_at", base::FormatRFC3339Nano(startedAt))
          .Field("uptime_ms", std::max<int64_t>(uptime.count(), 0))
          .EndObject();
    }
  };
  writeJSON(res, 200, StatusAnswer{view(*store_), rt_->Status(), problems(*store_), base::Now(), startedAt_});
}

void Server::handleGetConfig(const httplib::Request&, httplib::Response& res) { writeJSON(res, 200, view(*store_)); }

void Server::handleSaveConfig(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
  SaveRequest in;
  base::Result<std::string> text = readBody(req, body);
  if (base::Error err = text ? in.Decode(*text) : text.error()) {
    writeError(res, 400, "could not read the submitted settings: " + err.Message());
    return;
  }
  // A failed save is logged as well as answered: the page may be gone
  // before the operator reads it.
  auto fail = [&res](int status, const std::string& message, const std::string& field = {}) {
    logging::Error("could not save settings from the config UI", {{"error", message}});
    writeError(res, status, message, field);
  };
  // Sealed first, so that the secret is saved together with the rest or not
  // at all: an address in force with the secret meant for another would send
  // it there.
  std::optional<config::Sealed> sealed;
  if (in.ClientSecret) {
    base::Result<std::string> secret = in.Secret();
    if (!secret) {
      writeError(res, 400, secret.error().Message(), config::FieldOf(secret.error()));
      return;
    }
    base::Result<config::Sealed> s = store_->Seal(*secret);
    if (!s) {
      fail(500, "could not store the client secret: " + s.error().Message());
      return;
    }
    sealed = std::move(*s);
  }
  const std::string asideBefore = store_->MovedAside();
  config::Config before;
  config::Config after;
  base::Error err = store_->Update(
      [&](config::Config& c) -> base::Error {
        before = c;
        base::Error e = in.ApplyTo(c);
        after = c;
        return e;
      },
      std::move(sealed));
  if (std::string aside = store_->MovedAside(); aside != asideBefore) {
    logging::Warn("kept the settings file that could not be read before saving over it",
                  {{"path", store_->Path()}, {"kept_as", aside}});
  }
  if (err) {
    // A setting the operator must enter again is the request's fault, not
    // the agent's: said beside the field it concerns.
    if (std::string field = config::FieldOf(err); !field.empty()) {
      logging::Warn("settings not saved from the config UI", {{"error", err}, {"field", field}});
      writeError(res, 400, err.Message(), field);
      return;
    }
    fail(500, "could not save settings: " + err.Message());
    return;
  }
  rt_->RefreshConfig();
  logSaved(before, after, in.ClientSecret.has_value());
  writeJSON(res, 200, view(*store_));
}

void Server::handleTestTally(const httplib::Request&, httplib::Response& res) {
  RequestScope scope(kTallyTestLimit);
  std::shared_ptr<tally::Client> client = rt_->TallyClient();
  if (!client) {
    writeError(res, 500, "no Tally client");
    return;
  }
  const tally::Health health = client->CheckHealth(scope.Context());
  rt_->TallyChecked(client, health);
  writeJSON(res, 200, health);
}

void Server::handleTestServer(const httplib::Request&, httplib::Response& res) {
  RequestScope scope(kServerTestLimit);
  base::Result<std::shared_ptr<quillmere::Client>> client = rt_->ServerClient();
  if ((!client || !*client) && store_->HasClientSecret() && !store_->ClientSecret()) {
    writeJSON(res, 200,
              quillmere::Health{
                  .BaseURL = store_->Get().Server.BaseURL,
                  .Message = "The stored client secret cannot be opened.",
                  .Hint = "Enter the client secret again and save, then test again.",
              });
    return;
  }
  if (!client || !*client) {
    writeJSON(res, 200,
              quillmere::Health{
                  .BaseURL = store_->Get().Server.BaseURL,
                  .Message = "Client id and secret are not set.",
                  .Hint = "Save the credentials issued for this agent in Quillmere, then test again.",
              });
    return;
  }
  writeJSON(res, 200, (*client)->CheckHealth(scope.Context()));
}

void Server::handleLogs(const httplib::Request& req, httplib::Response& res) {
  struct LogsAnswer {
    std::vector<logging::Entry> entries;
    void ToJSON(base::json::Writer& w) const { w.BeginObject().Field("entries", entries).EndObject(); }
  };
  int limit = logLimit(req.get_param_value("limit"));
  writeJSON(res, 200, LogsAnswer{ring_ ? ring_->Entries(limit) : std::vector<logging::Entry>{}});
}

}  // namespace ui
