// The built executable's resources, read back from the file as Explorer
// and the loader read them: the version strings, the icon's images and the
// manifest.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf16.h"

using testing::HasSubstr;

namespace {

// The exe beside the test binaries; QTA_BUILD_DIR is a Linux path, which
// Wine's drive Z: maps whole.
std::wstring exePath() {
  // QTA_BUILD_DIR must be a string literal, as the three pieces are joined at compile time. A
  // build folder /b gives Z:\b\quillmere-tally-agent.exe once the slashes are turned.
  std::string p = "Z:" QTA_BUILD_DIR "/quillmere-tally-agent.exe";
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::u16string u = base::ToUTF16(p);
  // wchar_t has 16 bits on Windows, so copying unit by unit keeps surrogate pairs whole.
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s) { return base::FromUTF16(std::u16string(s, s + wcslen(s))); }

TEST(Resources, VersionStrings) {
  const std::wstring exe = exePath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // VerQueryValueW hands back pointers into info, here and for the strings below, so info must
  // outlive them.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // Each DWORD packs two parts of the version, the higher one in the upper 16 bits: 0 and 2 here,
  // then 0 and 0 in the LS half, together 0.2.0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 2u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (0u << 16) | 2u);

  struct Want {
    const wchar_t* key;
    std::string value;
  };
  const Want wants[] = {
      {L"FileDescription", "Quillmere Tally Agent"},
      {L"ProductName", "Quillmere Tally Agent"},
      {L"OriginalFilename", "quillmere-tally-agent.exe"},
      {L"FileVersion", "0.2.0.0"},
      {L"ProductVersion", "0.2.0.0"},
  };
  for (const Want& w : wants) {
    // The middle part picks the string table by language and code page in hex: 0409 is US English
    // and 04b0 is 1200, Unicode. Strings stored under another pair would not be found.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + w.key;
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len)) << narrow(w.key);
    EXPECT_EQ(narrow(value), w.value);
  }
}

// Maps the exe for each test as data only, so its resources can be read without running any of its
// code.
class ExeResources : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(exePath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // googletest calls TearDown even after a failed assertion in SetUp, when module_ is still
    // null.
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Returns a copy of the resource's bytes, or an empty string when there is no such resource, so
  // callers check the size before indexing.
  std::string resource(LPCWSTR type, LPCWSTR name) {
    HRSRC r = FindResourceW(module_, name, type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(module_, r);
    return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(module_, r));
  }
  HMODULE module_ = nullptr;
};

TEST_F(ExeResources, TheIconHasItsSixSizes) {
  // The icon group: a directory of 14-byte entries, width first (0 = 256).
  const std::string group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  // The count is a 16-bit little-endian field at offset 4, of which only the low byte is read. The
  // size check below ties it to the data: six images make 6 + 14 * 6 = 90 bytes.
  const size_t count = static_cast<unsigned char>(group[4]);
  ASSERT_EQ(group.size(), 6 + 14 * count);
  std::vector<int> widths;
  for (size_t i = 0; i < count; ++i) {
    // Without the cast a width of 128 would turn negative where char is signed.
    const int w = static_cast<unsigned char>(group[6 + 14 * i]);
    widths.push_back(w == 0 ? 256 : w);
    EXPECT_EQ(static_cast<unsigned char>(group[6 + 14 * i + 6]), 32) << "bits per pixel of image " << i;
  }
  // The order counts too: largest first.
  EXPECT_THAT(widths, testing::ElementsAre(256, 128, 64, 48, 32, 16));
  // The system makes an icon of it at the sizes it asks for.
  for (int size : {16, 32, 48, 256}) {
    // Loaded without LR_SHARED, so the icon belongs to the test and has to be destroyed.
    HICON icon = static_cast<HICON>(LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    EXPECT_NE(icon, nullptr) << size;
    if (icon != nullptr) DestroyIcon(icon);
  }
}

TEST_F(ExeResources, TheManifest) {
  const std::string m = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));  // RT_MANIFEST
  ASSERT_FALSE(m.empty());
  // These are plain text matches, so a change of spacing or attribute order in the manifest fails
  // them even if its meaning stays the same.
  EXPECT_THAT(m, HasSubstr(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"));
  EXPECT_THAT(m, HasSubstr(">PerMonitorV2, System</dpiAwareness>"));
  EXPECT_THAT(m, HasSubstr(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"));
  for (const char* os : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_THAT(m, HasSubstr(std::string("<supportedOS Id=\"") + os + "\"/>"));
  }
}

}  // namespace
