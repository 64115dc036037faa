#include "config/store.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/sys.h"
#include "support/fixtures.h"

using testsupport::TempDir;

namespace {

// The modes the store gives its file and folders. Windows has no permission
// bits: access there is the data folder's, and files read back as 0666.
#ifdef _WIN32
constexpr int kPrivateFile = 0666, kFolder = 0777;
#else
constexpr int kPrivateFile = 0600, kFolder = 0755;
#endif

std::string encode(const config::Config& c) { return base::json::Encode(c); }

std::shared_ptr<config::Store> storeWith(const TempDir& dir, const std::string& text) {
  std::string path = dir / "config.json";
  EXPECT_FALSE(base::WriteFile(path, text, 0600));
  return config::NewStore(path);
}

TEST(Store, MissingFileLoadsDefaultsAndStaysMissing) {
  TempDir dir;
  auto store = config::NewStore(dir / "sub/config.json");
  ASSERT_FALSE(store->Load());
  EXPECT_EQ(encode(store->Get()), encode(config::Default()));
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
  EXPECT_EQ(store->Path(), dir / "sub/config.json");
}

TEST(Store, LoadsOverDefaultsKeyByKey) {
  struct Case {
    const char* name;
    const char* text;
    void (*check)(const config::Config&);
  };
  const Case cases[] = {
      {"empty object", "{}", [](const config::Config& c) { EXPECT_EQ(encode(c), encode(config::Default())); }},
      {"null document", "null", [](const config::Config& c) { EXPECT_EQ(encode(c), encode(config::Default())); }},
      {"port 0 alone", R"({"tally":{"port":0}})",
       [](const config::Config& c) {
         config::Config want = config::Default();
         EXPECT_EQ(encode(c), encode(want));
       }},
      {"encoding UTF-8", R"({"tally":{"encoding":"UTF-8","port":9001}})",
       [](const config::Config& c) {
         EXPECT_EQ(c.Tally.Encoding, "utf16le");
         EXPECT_EQ(c.Tally.Port, 9001);
         EXPECT_EQ(c.Tally.Host, "127.0.0.1");
       }},
      {"keys in any case, unknown keys, nulls",
       R"({"SERVER":{"Base_URL":" https://erp.example.com/ ","client_id":null,"extra":[1,2]},
           "tally":null,"Ui":{"PORT":8080},"future":{"x":1}})",
       [](const config::Config& c) {
         EXPECT_EQ(c.Server.BaseURL, "https://erp.example.com");
         EXPECT_EQ(c.Server.ClientID, "");
         EXPECT_EQ(c.Tally.Port, 9000);
         EXPECT_EQ(c.UI.Port, 8080);
       }},
      {"later duplicate wins", R"({"ui":{"port":1111,"port":2222}})",
       [](const config::Config& c) { EXPECT_EQ(c.UI.Port, 2222); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = storeWith(dir, c.text);
    ASSERT_FALSE(store->Load());
    c.check(store->Get());
  }
}

TEST(Store, BadFilesFailAndKeepWhatTheStoreHeld) {
  struct Case {
    const char* text;
    const char* cause;  // what follows "parse PATH: "
  };
  const Case cases[] = {
      {"{\"server\": ", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"{\"tally\":{\"port\":\"9000\"}}", "json: cannot unmarshal string into field tally.port of type int64"},
      {"{\"tally\":{\"port\":9000.5}}", "json: cannot unmarshal number 9000.5 into field tally.port of type int64"},
      {"{\"server\":[]}", "json: cannot unmarshal array into field server of type object"},
      {"[1]", "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    auto store = storeWith(dir, R"({"ui":{"port":8123}})");
    ASSERT_FALSE(store->Load());
    ASSERT_FALSE(base::WriteFile(store->Path(), c.text, 0600));
    base::Error err = store->Load();
    ASSERT_TRUE(err);
    if (std::string_view(c.cause).starts_with("json:")) {
      EXPECT_EQ(err.Message(), "parse " + store->Path() + ": " + c.cause);
    } else {
      EXPECT_TRUE(err.Message().starts_with("parse " + store->Path() + ": ")) << err.Message();
    }
    EXPECT_EQ(store->Get().UI.Port, 8123);
  }
}

TEST(Store, UnreadableFileFailsWithTheReadMessage) {
  TempDir dir;
  std::string path = dir / "config.json";
  std::filesystem::create_directory(path);  // a directory where the file belongs
  auto store = config::NewStore(path);
  base::Error err = store->Load();
  ASSERT_TRUE(err);
#ifdef _WIN32
  // Windows refuses to open a folder as a file: access denied, in the
  // system's own words.
  EXPECT_EQ(err.Message(), "read " + path + ": open " + path + ": " + base::OSError(5).Message());
#else
  EXPECT_EQ(err.Message(), "read " + path + ": read " + path + ": Is a directory");
#endif
  EXPECT_EQ(encode(store->Get()), encode(config::Default()));
}

TEST(Store, UpdateSavesTheExactFileLayoutAtomically) {
  TempDir dir;
  std::string path = dir / "data/nested/config.json";
  auto store = config::NewStore(path);
  ASSERT_FALSE(store->Update([](config::Config& c) {
    c.Server.BaseURL = "https://erp.example.com/t//";
    c.Server.ClientID = "agent-1";
    c.Tally.Company = "A & B <Co>";
    c.Tally.Port = 0;
    return base::Error();
  }));
  const char* want = R"({
  "server": {
    "base_url": "https://erp.example.com/t",
    "client_id": "agent-1",
    "client_secret_sealed": ""
  },
  "tally": {
    "host": "127.0.0.1",
    "port": 9000,
    "encoding": "utf16le",
    "timeout_ms": 180000,
    "company": "A \u0026 B \u003cCo\u003e"
  },
  "ui": {
    "port": 9765
  }
}
)";
  EXPECT_EQ(base::ReadFile(path).value(), want);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(base::Stat(path).value().mode, kPrivateFile);
  EXPECT_EQ(base::Stat(dir / "data/nested").value().mode, kFolder);
  EXPECT_EQ(store->Get().Server.BaseURL, "https://erp.example.com/t");

  // A proxy is written when set, after the secret; a reload reads it back.
  ASSERT_FALSE(store->Update([](config::Config& c) {
    c.Server.Proxy = "http://proxy:3128";
    return base::Error();
  }));
  std::string text = base::ReadFile(path).value();
  EXPECT_NE(text.find("\"client_secret_sealed\": \"\",\n    \"proxy\": \"http://proxy:3128\"\n  },"), std::string::npos)
      << text;
  auto again = config::NewStore(path);
  ASSERT_FALSE(again->Load());
  EXPECT_EQ(encode(again->Get()), encode(store->Get()));
}

TEST(Store, FailedUpdatesChangeNothing) {
  TempDir dir;
  std::string path = dir / "config.json";
  auto store = config::NewStore(path);
  ASSERT_FALSE(store->Update([](config::Config& c) {
    c.Server.ClientID = "first";
    return base::Error();
  }));
  std::string before = base::ReadFile(path).value();

  base::Error refusal = base::New("no thanks");
  base::Error err = store->Update([&](config::Config& c) {
    c.Server.ClientID = "second";
    return refusal;
  });
  EXPECT_EQ(err, refusal);  // the very error, unchanged
  EXPECT_EQ(store->Get().Server.ClientID, "first");
  EXPECT_EQ(base::ReadFile(path).value(), before);

  // A save that cannot write: the directory is replaced by a file.
  auto blocked = config::NewStore(dir / "file/config.json");
  ASSERT_FALSE(base::WriteFile(dir / "file", "x", 0600));
  err = blocked->Update([](config::Config& c) {
    c.Server.ClientID = "never";
    return base::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(blocked->Get().Server.ClientID, "");

  // A stale temporary file with loose permissions does not leak its mode.
  ASSERT_FALSE(base::WriteFile(path + ".tmp", "junk", 0644));
  ASSERT_FALSE(store->Update([](config::Config&) { return base::Error(); }));
  EXPECT_EQ(base::Stat(path).value().mode, kPrivateFile);
}

TEST(Store, ReadersAndWritersRunTogether) {
  TempDir dir;
  auto store = config::NewStore(dir / "config.json");
  std::jthread writer([&] {
    for (int i = 1; i <= 20; ++i) {
      ASSERT_FALSE(store->Update([i](config::Config& c) {
        c.UI.Port = 10000 + i;
        return base::Error();
      }));
    }
  });
  std::jthread reader([&] {
    for (int i = 0; i < 200; ++i) {
      int64_t port = store->Get().UI.Port;
      EXPECT_TRUE(port == 9765 || (port > 10000 && port <= 10020)) << port;
      (void)store->HasClientSecret();
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(store->Get().UI.Port, 10020);
}

// A sealer that holds each Seal until the test lets it go, and can fail.
class GateSealer : public config::Sealer {
 public:
  std::string Name() const override { return "gate"; }
  base::Result<std::string> Open(std::string_view sealed) const override { return config::OpenPlain(sealed); }
  base::Result<std::string> Seal(std::string_view secret) const override {
    std::unique_lock lock(mu);
    sealing = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    if (fail) return std::unexpected(base::New("the key is gone"));
    return secret.empty() ? std::string() : "plain:" + std::string(secret);
  }
  void Let(bool failing) {
    std::lock_guard lock(mu);
    open = true;
    fail = failing;
    changed.notify_all();
  }
  bool WaitSealing() const {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return sealing; });
  }
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  mutable bool sealing = false;
  bool open = false;
  bool fail = false;
};

// The address and the secret saved together change together: while the new
// secret is being sealed, readers still see the old address with the old
// secret, and a sealing that fails changes nothing at all.
TEST(Store, AnAddressAndItsSecretChangeTogetherOrNotAtAll) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "sealing fails" : "sealing works");
    TempDir dir;
    auto sealer = std::make_shared<GateSealer>();
    auto store = config::NewStore(dir / "config.json", sealer);
    sealer->Let(false);
    ASSERT_FALSE(store->Update(
        [](config::Config& c) {
          c.Server.BaseURL = "https://old.example";
          return base::Error();
        },
        store->Seal("old-secret").value()));
    const std::string before = base::ReadFile(dir / "config.json").value();

    sealer->open = false;
    sealer->sealing = false;
    base::Error err;
    std::jthread save([&] {
      base::Result<config::Sealed> sealed = store->Seal("new-secret");
      if (!sealed) {
        err = sealed.error();
        return;
      }
      err = store->Update(
          [](config::Config& c) {
            c.Server.BaseURL = "https://new.example";
            return base::Error();
          },
          std::move(*sealed));
    });
    ASSERT_TRUE(sealer->WaitSealing());
    config::Config during = store->Get();
    EXPECT_EQ(during.Server.BaseURL, "https://old.example");
    EXPECT_EQ(store->ClientSecretOf(during).value_or("?"), "old-secret");
    sealer->Let(failing);
    save.join();

    config::Config after = store->Get();
    if (failing) {
      EXPECT_EQ(err.Message(), "seal client secret: the key is gone");
      EXPECT_EQ(after.Server.BaseURL, "https://old.example");
      EXPECT_EQ(store->ClientSecretOf(after).value_or("?"), "old-secret");
      EXPECT_EQ(base::ReadFile(dir / "config.json").value(), before);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(after.Server.BaseURL, "https://new.example");
      EXPECT_EQ(store->ClientSecretOf(after).value_or("?"), "new-secret");
    }
  }
}

// The stored secret belongs to the server (scheme, host, port) it was
// entered for: a change that would carry it elsewhere without a new secret
// is refused with a message for the secret's field, and changes nothing; a
// new path on the same server keeps it.
// A store saved with this server address and proxy, and the secret
// "the-secret".
std::shared_ptr<config::Store> storeWithSecret(const TempDir& dir, const std::string& url, const std::string& proxy) {
  auto store = config::NewStore(dir / "config.json");
  EXPECT_FALSE(store->Update(
      [&](config::Config& cfg) {
        cfg.Server.BaseURL = url;
        cfg.Server.Proxy = proxy;
        return base::Error();
      },
      store->Seal("the-secret").value()));
  return store;
}

TEST(Store, AKeptSecretNeverMovesToAnotherServerOrThroughANewProxyInTheClear) {
  struct Case {
    std::string name, url, proxy;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"another path", "https://erp.example/tenant-b", "none", false},
      {"the same server spelled otherwise", "HTTPS://ERP.example:443/x", "none", false},
      {"a proxy for https", "https://erp.example", "http://proxy.example:3128", false},
      {"another host", "https://evil.example", "none", true},
      {"another port", "https://erp.example:8443", "none", true},
      {"plain http", "http://erp.example", "none", true},
      {"no address: it goes nowhere", "", "none", false},
      {"not an address", "erp.example", "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = storeWithSecret(dir, "https://erp.example/tenant-a", "none");
    const std::string before = base::ReadFile(dir / "config.json").value();
    base::Error err = store->Update([&](config::Config& cfg) {
      cfg.Server.BaseURL = c.url;
      cfg.Server.Proxy = c.proxy;
      return base::Error();
    });
    if (c.refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(config::FieldOf(err), "client_secret");
      EXPECT_EQ(err.Message(),
                "Enter the client secret for the new server address \u2014 it is only ever sent to the server it "
                "was entered for");
      EXPECT_EQ(store->Get().Server.BaseURL, "https://erp.example/tenant-a");
      EXPECT_EQ(base::ReadFile(dir / "config.json").value(), before);
      // With the secret entered again, or cleared, the change is made.
      ASSERT_FALSE(store->Update(
          [&](config::Config& cfg) {
            cfg.Server.BaseURL = c.url;
            return base::Error();
          },
          store->Seal("").value()));
      EXPECT_FALSE(store->HasClientSecret());
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(store->ClientSecret().value_or("?"), "the-secret");
    }
  }

  // A plain http server: a proxy would read the sign-in, so another proxy
  // needs the secret entered again; no proxy at all does not.
  TempDir dir;
  auto store = storeWithSecret(dir, "http://erp.lan:8080", "http://proxy.lan:3128");
  base::Error err = store->Update([](config::Config& cfg) {
    cfg.Server.Proxy = "http://evil.example:3128";
    return base::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(config::FieldOf(err), "client_secret");
  EXPECT_EQ(store->Get().Server.Proxy, "http://proxy.lan:3128");
  EXPECT_FALSE(store->Update([](config::Config& cfg) {
    cfg.Server.Proxy = "none";
    return base::Error();
  }));
  EXPECT_EQ(store->ClientSecret().value_or("?"), "the-secret");
}

}  // namespace
