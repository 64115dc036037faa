// The DPAPI sealer, through the real system calls (Wine's crypt32 under CI).
#include <gtest/gtest.h>

#include "base/text.h"
#include "config/secret.h"
#include "support/fixtures.h"

namespace {

TEST(SealerWindows, SealsInMachineScopeAndOpensBack) {
  testsupport::TempDir dir;
  auto sealer = config::PlatformSealer(dir.Path().string());
  EXPECT_EQ(sealer->Name(), "Windows DPAPI (machine scope)");
  EXPECT_EQ(sealer->Seal("").value(), "");
  EXPECT_EQ(sealer->Open("").value(), "");

  const std::string secret("s3cr\0t \xff\xfe", 9);
  auto sealed = sealer->Seal(secret);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_TRUE(sealed->starts_with("dpapi:")) << *sealed;
  EXPECT_TRUE(base::Base64Decode(sealed->substr(6))) << "not standard base64: " << *sealed;
  EXPECT_EQ(sealed->find("s3cr"), std::string::npos);

  // Another sealer (as in another process) opens it: the key is the machine's.
  auto opened = config::PlatformSealer("")->Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, secret);
}

TEST(SealerWindows, OpensClearFormsAndRefusesWhatItCannotOpen) {
  auto sealer = config::PlatformSealer("");
  EXPECT_EQ(sealer->Open("plain:abc").value(), "abc");
  EXPECT_EQ(sealer->Open("just-the-secret").value(), "just-the-secret");

  auto notBase64 = sealer->Open("dpapi:@@@");
  ASSERT_FALSE(notBase64);
  EXPECT_TRUE(notBase64.error().Message().starts_with("sealed secret is not valid base64: "))
      << notBase64.error().Message();

  // Bytes that DPAPI did not make here, as from another computer's file.
  auto foreign = sealer->Open("dpapi:" + base::Base64Encode(std::string(64, '\x5a')));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(
      foreign.error().Message().starts_with("CryptUnprotectData (was config.json copied from another machine?): "))
      << foreign.error().Message();

  // The Linux build's form cannot be opened here and is not taken for a
  // clear secret.
  auto linuxForm = sealer->Open("aesgcm:" + base::Base64Encode(std::string(40, '\1')));
  ASSERT_FALSE(linuxForm);
  EXPECT_TRUE(config::PlatformSealer("")->Seal("x").value().starts_with("dpapi:"));
}

}  // namespace
