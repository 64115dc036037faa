#include "config/secret.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "config/store.h"
#include "support/fixtures.h"

using testsupport::TempDir;

namespace {

constexpr const char* kNotOpened = "could not open the sealed secret (was config.json copied from another machine?): ";

TEST(Sealer, SealsWithTheMachineKeyAndOpensBack) {
  TempDir dir;
  std::string keyPath = dir / "sealing.key";
  auto sealer = config::PlatformSealer(dir.Path().string());
  EXPECT_EQ(sealer->Name(), "AES-256-GCM with this computer's key file");

  // Nothing sealed yet: no key file, and the empty secret needs none.
  EXPECT_EQ(sealer->Seal("").value(), "");
  EXPECT_EQ(sealer->Open("").value(), "");
  EXPECT_FALSE(std::filesystem::exists(keyPath));

  std::string secret("s3cr\0t \xff\xfe", 9);
  std::string sealed = sealer->Seal(secret).value();
  ASSERT_TRUE(sealed.starts_with("aesgcm:")) << sealed;
  auto raw = base::Base64Decode(sealed.substr(7));
  ASSERT_TRUE(raw) << "not standard base64: " << sealed;
  EXPECT_EQ(raw->size(), 12 + secret.size() + 16);
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  EXPECT_NE(sealer->Seal(secret).value(), sealed) << "every seal takes a fresh nonce";

  struct stat st {};
  ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(sealer->Open(sealed).value(), secret);

  // Another process (a new sealer) reads the same key and never rewrites it.
  std::string key = base::ReadFile(keyPath).value();
  auto other = config::PlatformSealer(dir.Path().string());
  EXPECT_EQ(other->Open(sealed).value(), secret);
  ASSERT_TRUE(other->Seal("more"));
  EXPECT_EQ(base::ReadFile(keyPath).value(), key);
}

// The key file deleted while the agent runs: the next seal makes a new key
// on disk, so what it seals opens after a restart (a new sealer).
TEST(Sealer, SealsOnlyWithAKeyThatIsOnDisk) {
  TempDir dir;
  std::string keyPath = dir / "sealing.key";
  auto sealer = config::PlatformSealer(dir.Path().string());
  std::string old = sealer->Seal("first").value();
  ASSERT_TRUE(std::filesystem::remove(keyPath));

  std::string sealed = sealer->Seal("second").value();
  ASSERT_TRUE(std::filesystem::exists(keyPath));
  auto restarted = config::PlatformSealer(dir.Path().string());
  EXPECT_EQ(restarted->Open(sealed).value_or("<not opened>"), "second");
  EXPECT_FALSE(restarted->Open(old)) << "sealed with the key that is gone";
}

TEST(Sealer, OpensClearFormsAndRefusesWhatItCannotOpen) {
  TempDir dir;
  auto sealer = config::PlatformSealer(dir.Path().string());
  EXPECT_EQ(sealer->Open("plain:abc").value(), "abc");
  EXPECT_EQ(sealer->Open("plain:").value(), "");
  EXPECT_EQ(sealer->Open("just-the-secret").value(), "just-the-secret");
  EXPECT_TRUE(config::IsClearSecret("plain:abc"));
  EXPECT_TRUE(config::IsClearSecret("bare"));
  EXPECT_FALSE(config::IsClearSecret(""));
  EXPECT_FALSE(config::IsClearSecret("aesgcm:AAAA"));
  EXPECT_FALSE(config::IsClearSecret("dpapi:AAAA"));

  // No key file yet: opening says so and makes none.
  std::string sealedElsewhere = config::PlatformSealer((dir / "elsewhere"))->Seal("x").value();
  auto noKey = sealer->Open(sealedElsewhere);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Message(),
            std::string(kNotOpened) + "open " + (dir / "sealing.key") + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "sealing.key"));

  std::string mine = sealer->Seal("x").value();
  struct Case {
    std::string sealed;
    std::string want;
  };
  std::string tampered = mine;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {sealedElsewhere, std::string(kNotOpened) + "wrong key or damaged data"},
      {tampered, std::string(kNotOpened) + "wrong key or damaged data"},
      {"aesgcm:" + base::Base64Encode("short"), std::string(kNotOpened) + "sealed data is too short"},
      {"aesgcm:not base64!", "sealed secret is not valid base64: illegal base64 data at input byte 3"},
      {"dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+s=",
       "the client secret was sealed by Windows on another computer and cannot be opened here; "
       "enter it again in the settings"},
  };
  for (const Case& c : cases) {
    auto r = sealer->Open(c.sealed);
    ASSERT_FALSE(r) << c.sealed;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // A damaged key file is reported, and left as it is.
  TempDir broken;
  ASSERT_FALSE(base::WriteFile(broken / "sealing.key", "short", 0600));
  auto bad = config::PlatformSealer(broken.Path().string())->Seal("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key file " + (broken / "sealing.key") + " is damaged (5 bytes, want 32)");
  EXPECT_EQ(base::ReadFile(broken / "sealing.key").value(), "short");
}

// A sealer that refuses, to show what the store does with a refusal.
class RefusingSealer : public config::Sealer {
 public:
  std::string Name() const override { return "refuses"; }
  base::Result<std::string> Open(std::string_view) const override { return std::unexpected(base::New("no open")); }
  base::Result<std::string> Seal(std::string_view) const override { return std::unexpected(base::New("no seal")); }
};

TEST(Store, KeepsTheSecretSealed) {
  TempDir dir;
  auto store = config::NewStore(dir / "config.json");
  EXPECT_EQ(store->SealerName(), "AES-256-GCM with this computer's key file");
  EXPECT_FALSE(store->HasClientSecret());
  EXPECT_EQ(store->ClientSecret().value(), "");

  ASSERT_FALSE(store->SetClientSecret("hunter2"));
  EXPECT_TRUE(store->HasClientSecret());
  EXPECT_EQ(store->ClientSecret().value(), "hunter2");
  std::string file = base::ReadFile(store->Path()).value();
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_NE(file.find("\"client_secret_sealed\": \"aesgcm:"), std::string::npos);

  auto reloaded = config::NewStore(dir / "config.json");
  ASSERT_FALSE(reloaded->Load());
  EXPECT_EQ(reloaded->ClientSecret().value(), "hunter2");

  ASSERT_FALSE(store->SetClientSecret(""));
  EXPECT_FALSE(store->HasClientSecret());

  auto refusing = config::NewStore(dir / "config.json", std::make_shared<RefusingSealer>());
  ASSERT_FALSE(refusing->Load());
  base::Error err = refusing->SetClientSecret("x");
  EXPECT_EQ(err.Message(), "seal client secret: no seal");
  EXPECT_FALSE(refusing->HasClientSecret());
  ASSERT_FALSE(refusing->Update([](config::Config& c) {
    c.Server.ClientSecretSealed = "aesgcm:zzzz";
    return base::Error();
  }));
  EXPECT_EQ(refusing->ClientSecret().error().Message(), "no open");
}

// The data folder deleted while the agent runs: a save makes what it needs
// again (the folder, a key, the kept secret sealed under it with the key
// still held), so a restart finds the settings and opens the secret. A
// secret that nothing held can no longer be opened, and the save says so
// instead of keeping it.
TEST(Store, ASaveAfterTheDataFolderWasDeletedKeepsASecretARestartCanOpen) {
  TempDir dir;
  const std::string path = dir / "data/config.json";
  auto store = config::NewStore(path);
  ASSERT_FALSE(store->SetClientSecret("hunter2"));
  ASSERT_EQ(store->ClientSecret().value(), "hunter2");

  std::filesystem::remove_all(dir / "data");
  ASSERT_FALSE(store->Update([](config::Config& c) {
    c.Server.ClientID = "after";
    return base::Error();
  }));
  auto restarted = config::NewStore(path);
  ASSERT_FALSE(restarted->Load());
  EXPECT_EQ(restarted->Get().Server.ClientID, "after");
  EXPECT_EQ(restarted->ClientSecret().value_or("?"), "hunter2");

  // A store that never opened the secret holds no key for it.
  auto unopened = config::NewStore(path);
  ASSERT_FALSE(unopened->Load());
  const std::string file = base::ReadFile(path).value();
  ASSERT_FALSE(base::Remove(dir / "data/sealing.key"));
  base::Error err = unopened->Update([](config::Config& c) {
    c.Server.ClientID = "lost";
    return base::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("enter the client secret again"), std::string::npos) << err.Message();
  EXPECT_EQ(base::ReadFile(path).value(), file);
}

}  // namespace
