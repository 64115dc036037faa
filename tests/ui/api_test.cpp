// The console's JSON API over real sockets: views, saving, the connection
// tests against the simulators, and the log route.

#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "console.h"
#include "support/quillmere_sim.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

class APITest : public ConsoleTest {
 protected:
  // Saves body and expects 200 with the new view.
  Json Save(const std::string& body) {
    std::optional<Reply> r = PostJSON("/api/config", body);
    if (!r) {
      ADD_FAILURE() << "no answer to " << body;
      return nullptr;
    }
    EXPECT_EQ(r->status, 200) << body << " -> " << r->body;
    return r->JSON();
  }
  void SetServer(const std::string& url, const std::string& id, const std::string& secret) {
    ASSERT_FALSE(store->Update(
        [&](config::Config& c) {
          c.Server.BaseURL = url;
          c.Server.ClientID = id;
          c.Server.Proxy = "none";  // keep the test environment's proxy out of the way
          return base::Error();
        },
        store->Seal(secret).value()));
  }
};

TEST_F(APITest, ViewsShowEverySettingButNeverTheSecret) {
  Json want = {
      {"server_url", ""},
      {"client_id", ""},
      {"has_client_secret", false},
      {"secret_storage", store->SealerName()},
      {"proxy", ""},
      {"tally_host", "127.0.0.1"},
      {"tally_port", 9000},
      {"tally_encoding", "utf16le"},
      {"tally_timeout_ms", 180000},
      {"tally_company", ""},
      {"config_path", store->Path()},
      {"ui_port", 9765},
      {"missing", {"server_url", "client_id", "client_secret"}},
  };
  std::optional<Reply> config = Get("/api/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  EXPECT_EQ(config->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(config->body.ends_with("}\n"));
  EXPECT_EQ(config->JSON(), want);

  Json saved = Save(R"({"server_url":"https://erp.example/<q>&","client_secret":"s3cret-<&>"})");
  want["server_url"] = "https://erp.example/<q>&";
  want["has_client_secret"] = true;
  want["missing"] = {"client_id"};  // the page says what is still needed, never just "Saved.
  EXPECT_EQ(saved, want);

  std::optional<Reply> status = Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NE(status->body.find(R"("server_url":"https://erp.example/\u003cq\u003e\u0026")"), std::string::npos)
      << status->body;
  Json s = status->JSON();
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s.begin().key(), "config");
  EXPECT_EQ(s["config"], want);
  EXPECT_EQ(s["status"]["state"], "idle");
  EXPECT_EQ(s["status"]["summary"], "Connected — waiting for Quillmere");

  for (const std::string& text : {status->body, saved.dump(), File(), logs->Text()}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST_F(APITest, SaveSetsPresentKeysAndKeepsTheRest) {
  Json v = Save(R"({"server_url":"  https://erp.example/// ","client_id":"agent-7","client_secret":"first",
                    "proxy":"System","tally_host":"tally.lan","tally_port":9001,"tally_encoding":"UTF-8",
                    "tally_timeout_ms":5000,"tally_company":"Acme"})");
  EXPECT_EQ(v["server_url"], "https://erp.example");
  EXPECT_EQ(v["proxy"], "");
  EXPECT_EQ(v["tally_encoding"], "utf16le");
  EXPECT_EQ(v["tally_port"], 9001);
  EXPECT_EQ(store->ClientSecret().value_or("?"), "first");
  EXPECT_EQ(rt->refreshes, 1);
  EXPECT_NE(logs->Text().find("level=INFO msg=\"settings saved from the config UI\" "
                              "changed=server_url,client_id,client_secret,tally_host,tally_port,tally_timeout_ms,"
                              "tally_company server_url_was=\"\" server_url=https://erp.example\n"),
            std::string::npos)
      << logs->Text();

  // Without client_secret the stored secret stays, on a new path of the
  // same server.
  v = Save(R"({"server_url":"https://erp.example/other","tally_encoding":"utf8"})");
  EXPECT_EQ(v["server_url"], "https://erp.example/other");
  EXPECT_EQ(v["client_id"], "agent-7");
  EXPECT_EQ(v["tally_encoding"], "utf8");
  EXPECT_EQ(v["has_client_secret"], true);
  EXPECT_EQ(store->ClientSecret().value_or("?"), "first");

  // null keeps; keys match without regard to case; unknown keys and
  // whatever follows the first value are ignored.
  v = Save(R"({"client_secret":null,"tally_host":null,"CLIENT_ID":"agent-8","ui_port":1,"extra":[1]} trailing)");
  EXPECT_EQ(v["client_id"], "agent-8");
  EXPECT_EQ(v["tally_host"], "tally.lan");
  EXPECT_EQ(v["ui_port"], 9765);
  EXPECT_EQ(store->ClientSecret().value_or("?"), "first");

  // A present empty value sets: the secret is cleared, the server address
  // emptied (incomplete settings are saved as they are).
  v = Save(R"({"client_secret":"","server_url":"","tally_port":0})");
  EXPECT_EQ(v["has_client_secret"], false);
  EXPECT_EQ(v["server_url"], "");
  EXPECT_EQ(v["tally_port"], 9000);
  EXPECT_EQ(rt->refreshes, 4);

  // An empty object changes nothing but still rewrites the file and
  // refreshes the relay.
  std::string before = File();
  ASSERT_FALSE(base::Remove(store->Path()));
  EXPECT_EQ(Save("{}")["client_id"], "agent-8");
  EXPECT_EQ(File(), before);
  EXPECT_EQ(rt->refreshes, 5);
}

TEST_F(APITest, UnreadableSettingsAreRefusedAndChangeNothing) {
  Save(R"({"client_id":"kept","client_secret":"kept-secret"})");
  const std::string file = File();
  const int refreshes = rt->refreshes;
  const std::string prefix = "could not read the submitted settings: ";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // after the prefix; "" when any decoder message will do
  };
  const std::vector<Case> cases = {
      {"port as text", R"({"client_id":"new","tally_port":"9000"})",
       "json: cannot unmarshal string into field tally_port of type int64"},
      {"fractional time-out", R"({"tally_timeout_ms":1.5})", ""},
      {"number for a text", R"({"server_url":5})", ""},
      {"number for the secret", R"({"client_secret":123})", ""},
      {"array", R"(["client_id"])", ""},
      {"truncated", R"({"client_id":)", "unexpected end of JSON input"},
      {"empty body", "", "unexpected end of JSON input"},
      {"form data", "client_id=new", ""},
      {"over the limit", R"({"client_id":")" + std::string(70000, 'x') + R"("})", "http: request body too large"},
      {"first value over the limit", "{}" + std::string(65535, ' '), "http: request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Reply> r = PostJSON("/api/config", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    Json err = r->JSON();
    ASSERT_TRUE(err.is_object()) << r->body;
    EXPECT_EQ(err.size(), 1u);
    std::string message = err.value("error", "");
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    if (!c.error.empty()) {
      EXPECT_EQ(message, prefix + c.error);
    }
  }
  // Exactly at the limit is fine.
  EXPECT_EQ(PostJSON("/api/config", "{}" + std::string(65534, ' '))->status, 200);
  EXPECT_EQ(rt->refreshes, refreshes + 1);
  EXPECT_EQ(File(), file);
  EXPECT_EQ(store->ClientSecret().value_or("?"), "kept-secret");
}

TEST_F(APITest, HugeBodiesAreRefusedWithoutBeingRead) {
  const std::string file = File();
  // A declared size far over the limit is refused at once, without waiting
  // for the body.
  std::optional<Conn> c = Conn::Dial(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n{"));
  std::optional<Reply> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->JSON()["error"], "could not read the submitted settings: http: request body too large");
  EXPECT_TRUE(c->Closed());

  // A chunked body is cut off at the limit.
  std::optional<Conn> c2 = Conn::Dial(port);
  ASSERT_TRUE(c2);
  std::string chunked = "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; i++) chunked += "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
  ASSERT_TRUE(c2->Send(chunked));
  r = c2->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->JSON()["error"], "could not read the submitted settings: http: request body too large");
  EXPECT_EQ(File(), file);
  EXPECT_EQ(rt->refreshes, 0);
}

TEST_F(APITest, ASettingsFileThatCannotBeWrittenGivesAnErrorAndStaysWhole) {
  Save(R"({"client_id":"before"})");
  const std::string file = File();
  // The save goes through config.json.tmp; a folder in its place makes the
  // write fail, whoever the tests run as.
  std::filesystem::create_directory(store->Path() + ".tmp");
  ASSERT_FALSE(base::WriteFile(store->Path() + ".tmp/keep", "", 0600));
  std::optional<Reply> r = PostJSON("/api/config", R"({"client_id":"after","client_secret":"new"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  std::string message = r->JSON().value("error", "");
  EXPECT_TRUE(message.starts_with("could not save settings: open " + store->Path() + ".tmp: ")) << message;
  EXPECT_EQ(File(), file);
  EXPECT_EQ(store->Get().Server.ClientID, "before");
  EXPECT_FALSE(store->HasClientSecret());
  EXPECT_EQ(rt->refreshes, 1);
  EXPECT_NE(logs->Text().find("could not save settings from the config UI"), std::string::npos) << logs->Text();
}

#ifndef _WIN32  // only the key file's sealer can be made to fail; DPAPI keeps no key on disk
// A secret that cannot be sealed fails the whole save: an address saved
// without the secret meant for it would be in force with the old one.
TEST_F(APITest, ASecretThatCannotBeSealedFailsTheWholeSave) {
  Save(R"({"server_url":"https://old.example","client_id":"before"})");
  const std::string file = File();
  // The sealing key's place is taken by a folder: sealing fails.
  std::filesystem::create_directories(dir / "data/sealing.key");
  std::optional<Reply> r = PostJSON(
      "/api/config", R"({"server_url":"https://new.example","client_id":"saved","client_secret":"unsealable"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  std::string message = r->JSON().value("error", "");
  EXPECT_TRUE(message.starts_with("could not store the client secret: seal client secret: ")) << message;
  EXPECT_EQ(message.find("unsealable"), std::string::npos);
  EXPECT_EQ(store->Get().Server.ClientID, "before");
  EXPECT_EQ(store->Get().Server.BaseURL, "https://old.example");
  EXPECT_FALSE(store->HasClientSecret());
  EXPECT_EQ(File(), file);
  EXPECT_EQ(rt->refreshes, 1) << "only the first save told the relay";
}
#endif

// Any program on this computer can reach the console. What it saves never
// sends the stored secret to an address of its choosing: a new server needs
// the secret entered anew, and the refusal is said beside that field. What
// was changed, and from which address to which, is logged.
TEST_F(APITest, ASaveNeverSendsTheStoredSecretToAnotherServer) {
  Save(R"({"server_url":"https://erp.example/a","client_id":"agent-1","client_secret":"s3cret-1","proxy":"none"})");
  const std::string file = File();
  const int refreshes = rt->refreshes;
  for (const std::string body :
       {R"({"server_url":"https://evil.example/a"})", R"({"server_url":"http://erp.example/a"})",
        R"({"server_url":"https://erp.example:8443/a","client_id":"agent-2"})",
        R"({"server_url":"https://evil.example","client_secret":null})"}) {
    SCOPED_TRACE(body);
    std::optional<Reply> r = PostJSON("/api/config", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->JSON(), (Json{{"error",
                                "Enter the client secret for the new server address \u2014 it is only ever sent to "
                                "the server it was entered for"},
                               {"field", "client_secret"}}));
  }
  EXPECT_EQ(File(), file);
  EXPECT_EQ(rt->refreshes, refreshes);
  EXPECT_EQ(store->Get().Server.ClientID, "agent-1");
  EXPECT_NE(logs->Text().find("level=WARN msg=\"settings not saved from the config UI\""), std::string::npos);

  // With its own secret, another server is the operator's choice.
  Json v = Save(R"({"server_url":"https://erp2.example","client_secret":"s3cret-2"})");
  EXPECT_EQ(v["server_url"], "https://erp2.example");
  EXPECT_EQ(store->ClientSecret().value_or("?"), "s3cret-2");
  EXPECT_NE(logs->Text().find("changed=server_url,client_secret server_url_was=https://erp.example/a "
                              "server_url=https://erp2.example\n"),
            std::string::npos)
      << logs->Text();
  EXPECT_EQ(logs->Text().find("s3cret"), std::string::npos);
}

// Settings that cannot work are refused beside their field with what to
// enter instead, and change nothing; a secret pasted with blanks around it
// is stored without them.
TEST_F(APITest, SettingsThatCannotWorkAreRefusedBesideTheirField) {
  Save(R"({"server_url":"https://erp.example","client_id":"agent-1","client_secret":"s3cret-1"})");
  const std::string file = File();
  struct Case {
    Json body;
    std::string field, error;
  };
  const Case cases[] = {
      {{{"server_url", "localhost:36523"}},
       "server_url",
       "Add https:// (or http:// for a server without TLS) to the address: https://localhost:36523"},
      {{{"server_url", " erp.example.com/ "}},
       "server_url",
       "Add https:// (or http:// for a server without TLS) to the address: https://erp.example.com"},
      {{{"server_url", "ftp://erp.example.com"}},
       "server_url",
       "Enter the full server address, starting with https:// or http:// \u2014 for example https://erp.example.com"},
      {{{"proxy", "proxy.lan:3128"}},
       "proxy",
       "Enter \"system\", \"none\" or the proxy's full address, such as http://proxy.example.com:8080 (with a "
       "login: http://user:password@proxy.example.com:8080)"},
      {{{"tally_host", "http://127.0.0.1"}}, "tally_host", "Enter the host alone, without a scheme: 127.0.0.1"},
      {{{"tally_host", "http://tally-pc:9000/"}},
       "tally_host",
       "Enter the host alone (tally-pc) and the port in Port (9000)"},
      {{{"tally_host", "127.0.0.1:9000"}},
       "tally_host",
       "Enter the host alone (127.0.0.1) and the port in Port (9000)"},
      {{{"tally_host", "tally pc"}},
       "tally_host",
       "Enter the name or address of the computer running Tally, for example 127.0.0.1 or tally-pc"},
      {{{"tally_port", 70000}}, "tally_port", "Enter a port from 1 to 65535 (Tally's default is 9000)"},
      {{{"client_secret", " \t "}}, "client_secret", "The client secret cannot be blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    std::optional<Reply> r = PostJSON("/api/config", c.body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->JSON(), (Json{{"error", c.error}, {"field", c.field}}));
  }
  EXPECT_EQ(File(), file);
  EXPECT_EQ(store->ClientSecret().value_or("?"), "s3cret-1");

  // What can work is taken: an IPv6 host, a name, the secret trimmed.
  for (const char* host : {"::1", "tally-pc.lan", " 10.0.0.5 "}) {
    EXPECT_EQ(Save(Json{{"tally_host", host}}.dump())["tally_host"], base::TrimSpace(host));
  }
  Json v = Save(R"({"client_secret":"  s3cret-2\n"})");
  EXPECT_EQ(v["missing"], Json::array());
  EXPECT_EQ(store->ClientSecret().value_or("?"), "s3cret-2");
}

// A proxy's password never leaves in a view; the page sends the masked
// form back with the other settings, and the stored password stays.
TEST_F(APITest, AProxyPasswordIsMaskedInEveryViewAndKeptWhenSentBackMasked) {
  const std::string masked = "http://ops:\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022@proxy.example:3128";
  Json saved = Save(R"({"proxy":"http://ops:pr0xy-pw@proxy.example:3128"})");
  EXPECT_EQ(saved["proxy"], masked);
  std::optional<Reply> status = Get("/api/status");
  std::optional<Reply> config = Get("/api/config");
  ASSERT_TRUE(status && config);
  EXPECT_EQ(status->JSON()["config"]["proxy"], masked);
  EXPECT_EQ(config->JSON()["proxy"], masked);

  Save(Json{{"proxy", masked}, {"client_id", "agent-9"}}.dump());
  EXPECT_EQ(store->Get().Server.Proxy, "http://ops:pr0xy-pw@proxy.example:3128");
  // The password belongs to the proxy it was entered for: sent back masked
  // for another proxy, it would go there.
  const std::string elsewhere = "http://ops:\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022@evil.example:3128";
  std::optional<Reply> refused = PostJSON("/api/config", Json{{"proxy", elsewhere}}.dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->JSON().value("field", ""), "proxy");
  EXPECT_EQ(store->Get().Server.Proxy, "http://ops:pr0xy-pw@proxy.example:3128");

  Save(R"({"proxy":"http://ops:n3w-pw@proxy.example:3128"})");
  EXPECT_EQ(store->Get().Server.Proxy, "http://ops:n3w-pw@proxy.example:3128");

  for (const std::string& text : {status->body, config->body, saved.dump(), logs->Text()}) {
    EXPECT_EQ(text.find("pr0xy-pw"), std::string::npos) << text;
  }
}

// One typo in config.json: the agent runs on defaults, says so, and the
// first save keeps the file it could not read beside the new one.
TEST_F(APITest, AnUnreadableSettingsFileIsShownAndKeptBeforeTheFirstSave) {
  const std::string broken = R"({"server": {"base_url": "https://erp.example", "client_id": "agent-1",})";
  std::filesystem::create_directories(dir / "data");
  ASSERT_FALSE(base::WriteFile(store->Path(), broken, 0644));
  ASSERT_TRUE(store->Load());

  std::optional<Reply> before = Get("/api/status");
  ASSERT_TRUE(before);
  Json problems = before->JSON()["problems"];
  ASSERT_EQ(problems.size(), 1u) << before->body;
  EXPECT_EQ(problems[0]["kind"], "settings_file");
  EXPECT_TRUE(problems[0]["message"].get<std::string>().starts_with("The settings file could not be read (parse " +
                                                                    store->Path() + ": "))
      << problems[0];

  Save(R"({"client_id":"agent-2"})");
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
    // Named as the agent names it: the settings file's path and a suffix.
    std::string name = e.path().filename().string();
    if (name.starts_with("config.json.bad-"))
      kept.push_back(store->Path() + name.substr(std::string("config.json").size()));
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(base::ReadFile(kept[0]).value_or(""), broken);
  if (testsupport::kModeBits) {
    EXPECT_EQ(base::Stat(kept[0]).value().mode, 0600);
  }
  EXPECT_EQ(store->Get().Server.ClientID, "agent-2");
  EXPECT_NE(logs->Text().find("kept_as=" + kept[0]), std::string::npos) << logs->Text();

  // A second save writes over the new file alone.
  Save(R"({"client_id":"agent-3"})");
  EXPECT_EQ(base::ReadFile(kept[0]).value_or(""), broken);
  std::optional<Reply> after = Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_NE(after->JSON()["problems"][0]["message"].get<std::string>().find("it was kept as " + kept[0]),
            std::string::npos)
      << after->body;
}

// A stored secret that cannot be opened (its key is gone) is named as such
// by the status and by the server test, with what to do.
TEST_F(APITest, ASecretThatCannotBeOpenedIsNamedWithWhatToDo) {
  ASSERT_FALSE(store->Update([](config::Config& c) {
    c.Server.BaseURL = "http://127.0.0.1:1";
    c.Server.ClientID = "agent-1";
    c.Server.ClientSecretSealed = "aesgcm:" + base::Base64Encode(std::string(40, 'x'));
    return base::Error();
  }));
  std::optional<Reply> status = Get("/api/status");
  ASSERT_TRUE(status);
  Json problems = status->JSON()["problems"];
  ASSERT_EQ(problems.size(), 1u) << status->body;
  EXPECT_EQ(problems[0]["kind"], "secret");
  EXPECT_EQ(problems[0]["action"], "Enter the client secret again and save.");
  std::optional<Reply> test = PostJSON("/api/test-server", "{}");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->JSON()["message"], "The stored client secret cannot be opened.") << test->body;

  Save(R"({"client_secret":"fresh"})");
  status = Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->JSON()["problems"].empty()) << status->body;
}

#ifndef _WIN32  // needs tally-sim, a Linux program (the Wine end-to-end test covers the exe's Tally side)
TEST_F(APITest, TallyTestReportsWhatTallyAnswered) {
  auto sim =
      testsupport::TallySim::Start({"--company", "Acme & Sons", "--company", "Beta Ltd", "--active", "Beta Ltd"});
  ASSERT_TRUE(sim);
  SetTally(sim->Port());
  std::optional<Reply> r = PostJSON("/api/test-tally", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Json h = r->JSON();
  EXPECT_EQ(h["ok"], true) << r->body;
  EXPECT_EQ(h["address"], "127.0.0.1:" + std::to_string(sim->Port()));
  ASSERT_EQ(h["companies"].size(), 2u);
  EXPECT_EQ(h["companies"][0]["name"], "Acme & Sons");
  EXPECT_EQ(h["active_company"], "Beta Ltd");
  EXPECT_NE(r->body.find("Acme \\u0026 Sons"), std::string::npos);
}
#endif

#ifndef _WIN32  // needs tally-sim, a Linux program (the Wine end-to-end test covers the exe's Tally side)
// A stored port beyond 65535 stays as written and is never used as another
// port: Tally listening on the port it would be cut to hears nothing.
TEST_F(APITest, ATallyPortBeyondTheRangeFailsAtOnceAndReachesNoOtherPort) {
  auto sim = testsupport::TallySim::Start({});
  ASSERT_TRUE(sim);
  for (int64_t stored : {int64_t{sim->Port()} + (int64_t{1} << 32), int64_t{9223372036854775807}}) {
    SCOPED_TRACE(stored);
    // As a hand-edited settings file has it: a save refuses it (below).
    ASSERT_FALSE(store->Update([&](config::Config& c) {
      c.Tally.Port = stored;
      return base::Error();
    }));
    EXPECT_EQ(Get("/api/config")->JSON()["tally_port"], stored) << "kept as written";
    rt = std::make_shared<TestRuntime>(store);  // a Tally client for the new port
    StartServer(kTestOptions);
    std::optional<Reply> r = PostJSON("/api/test-tally", "{}");
    ASSERT_TRUE(r);
    Json h = r->JSON();
    EXPECT_EQ(h["ok"], false) << r->body;
    EXPECT_EQ(h["message"], "invalid Tally port " + std::to_string(stored) + " (ports run from 1 to 65535)") << r->body;
  }
  EXPECT_TRUE(sim->Requests().empty());
}
#endif

TEST_F(APITest, TallyTestOfAStoppedTallyIsAnsweredWithTheFailure) {
  SetTally(testsupport::FreePort());
  std::optional<Reply> r = PostJSON("/api/test-tally", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Json h = r->JSON();
  EXPECT_EQ(h["ok"], false);
  EXPECT_TRUE(h["companies"].is_null());
  EXPECT_EQ(h["kind"], "connection_refused");
  EXPECT_FALSE(h.value("message", "").empty());
  EXPECT_FALSE(h.value("hint", "").empty());
}

#ifndef _WIN32  // needs tally-sim, a Linux program (the Wine end-to-end test covers the exe's Tally side)
TEST_F(APITest, ATallyTestEndsWhenTheBrowserGoesAway) {
  auto sim = testsupport::TallySim::Start({"--hang"});
  ASSERT_TRUE(sim);
  SetTally(sim->Port());
  {
    std::optional<Conn> c = Conn::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Bytes({.method = "POST",
                               .target = "/api/test-tally",
                               .headers = {{"Content-Type", "application/json"}},
                               .body = "{}"},
                              port)));
    ASSERT_TRUE(WaitForRequests(*sim, 1));
  }  // the browser closes the connection

  // The abandoned test gave up the Tally client's one-request slot, so the
  // next request reaches Tally long before the abandoned test's 45 s.
  std::shared_ptr<tally::Client> client = rt->TallyClient();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  std::jthread next([&, ctx = ctx] { client->CheckHealth(ctx); });
  EXPECT_TRUE(WaitForRequests(*sim, 2));
  cancel();
}
#endif

#ifndef _WIN32  // needs quillmere-sim, a Linux program (the Wine end-to-end test covers the exe's server side)
TEST_F(APITest, ServerTestAgainstTheServer) {
  auto sim = testsupport::QuillmereSim::Start({"--client-id", "agent-1", "--client-secret", "secret-1"});
  ASSERT_TRUE(sim);

  SetServer(sim->URL(), "agent-1", "secret-1");
  std::optional<Reply> r = PostJSON("/api/test-server", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Json h = r->JSON();
  EXPECT_EQ(h["ok"], true) << r->body;
  EXPECT_EQ(h["base_url"], sim->URL());
  EXPECT_EQ(h["agent_name"], "Quillmere simulator");

  SetServer(sim->URL(), "agent-1", "wrong");
  r = PostJSON("/api/test-server", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->JSON()["message"], "Quillmere rejected these credentials.");
}

TEST_F(APITest, ServerTestWithoutCredentialsDoesNotContactTheServer) {
  auto sim = testsupport::QuillmereSim::Start();
  ASSERT_TRUE(sim);
  const Json notSet = {
      {"ok", false},
      {"base_url", sim->URL()},
      {"client_id", ""},
      {"duration_ms", 0},
      {"message", "Client id and secret are not set."},
      {"hint", "Save the credentials issued for this agent in Quillmere, then test again."},
  };
  SetServer(sim->URL(), "agent-1", "");
  std::optional<Reply> r = PostJSON("/api/test-server", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->JSON(), notSet);

  // A secret sealed on another computer cannot be opened: it counts as
  // stored, but no server client can be built, and the test says why.
  ASSERT_FALSE(store->Update([](config::Config& c) {
    c.Server.ClientSecretSealed = "aesgcm:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    return base::Error();
  }));
  EXPECT_EQ(Get("/api/config")->JSON()["has_client_secret"], true);
  r = PostJSON("/api/test-server", "{}");
  ASSERT_TRUE(r);
  Json unopenable = notSet;
  unopenable["message"] = "The stored client secret cannot be opened.";
  unopenable["hint"] = "Enter the client secret again and save, then test again.";
  EXPECT_EQ(r->JSON(), unopenable);
  EXPECT_EQ(sim->Count("token_requests"), 0);
  EXPECT_EQ(sim->Count("pings"), 0);
}
#endif

TEST_F(APITest, LogsRouteReturnsTheNewestEntriesWithinItsLimits) {
  for (int i = 1; i <= 300; i++) logging::Info("line", {{"n", i}});
  // Everything the ring holds: at least what it held before the requests;
  // the console's own records of earlier connections may still come in.
  const size_t held = ring->Entries(0).size();
  constexpr size_t kAll = SIZE_MAX;
  struct Case {
    std::string query;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"", 200},
      {"?limit=", 200},
      {"?limit=0", 200},
      {"?limit=2001", 200},
      {"?limit=abc", 200},
      {"?limit=-5", 200},
      {"?limit=5", 5},
      {"?limit=%2B5", 5},
      {"?limit=05", 5},
      {"?limit=2000", kAll},
      {"?limit=99999999999999999999999", 200},
      {"?limit=5&limit=7", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::optional<Reply> r = Get("/api/logs" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    Json entries = r->JSON()["entries"];
    ASSERT_TRUE(entries.is_array()) << r->body;
    if (c.count == kAll) {
      EXPECT_GE(entries.size(), held);
      EXPECT_LE(entries.size(), ring->Entries(0).size());
    } else {
      EXPECT_EQ(entries.size(), c.count);
    }
  }
  Json five = Get("/api/logs?limit=5")->JSON()["entries"];
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["attrs"]["n"], "296");
  EXPECT_EQ(five[4]["attrs"]["n"], "300");
  EXPECT_LT(five[0]["seq"].get<uint64_t>(), five[4]["seq"].get<uint64_t>());
}

TEST(EmptyRingTest, LogsRouteAnswersAnEmptyList) {
  // A console whose ring is still empty (no logging goes into it).
  testsupport::TempDir dir;
  auto store = config::NewStore(dir / "config.json");
  auto rt = std::make_shared<TestRuntime>(store);
  auto ring = logging::NewRing(0);
  auto server = ui::New(store, ui::RuntimeOf(rt), ring, 0, {.AnyPort = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, ctx = ctx] { (void)server->Run(ctx); });
  struct StopRun {
    base::CancelFunc cancel;
    ~StopRun() { cancel(); }
  } stop{cancel};
  auto [wait, stopWaiting] = base::WithTimeout(base::Context::Background(), 10s);
  ASSERT_FALSE(server->WaitListening(wait));
  int port = static_cast<int>(server->Port());
  std::optional<Reply> r;
  if (std::optional<Conn> c = Conn::Dial(port); c && c->Send(Bytes({.target = "/api/logs"}, port))) r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"entries\":[]}\n");
}

}  // namespace
}  // namespace uitest
