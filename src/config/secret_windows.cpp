// The Windows sealer: the Data Protection API in machine scope. Any process
// on this computer can open what it sealed, whatever account it runs under
// (the service and a console copy share one settings file), but a copy of
// config.json on another computer opens to nothing.
#include "base/platform_windows.h"

#include <dpapi.h>

#include <mutex>

#include "base/text.h"
#include "config/secret.h"

namespace config {

namespace {

constexpr std::string_view kPrefix = "dpapi:";

using ProtectFunc = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                  DATA_BLOB*);
using UnprotectFunc = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                    DATA_BLOB*);

// crypt32.dll from the system directory (never one beside the executable
// or in the current directory), resolved on first use.
struct Crypt32 {
  ProtectFunc protect = nullptr;
  UnprotectFunc unprotect = nullptr;
  base::Error err;
};

const Crypt32& crypt32() {
  static Crypt32 c;
  static std::once_flag once;
  std::call_once(once, [] {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      c.err = base::Wrap(base::win::LastError(), "GetSystemDirectory");
      return;
    }
    std::wstring path = std::wstring(dir, n) + L"\\crypt32.dll";
    HMODULE dll = LoadLibraryW(path.c_str());
    if (dll == nullptr) {
      c.err = base::Wrap(base::win::LastError(), "load {}", base::win::Narrow(path));
      return;
    }
    c.protect = reinterpret_cast<ProtectFunc>(reinterpret_cast<void*>(GetProcAddress(dll, "CryptProtectData")));
    c.unprotect = reinterpret_cast<UnprotectFunc>(reinterpret_cast<void*>(GetProcAddress(dll, "CryptUnprotectData")));
    if (c.protect == nullptr || c.unprotect == nullptr) c.err = base::Wrap(base::win::LastError(), "crypt32.dll");
  });
  return c;
}

// A blob over bytes the caller keeps; no pointer for no bytes.
DATA_BLOB newBlob(std::string_view bytes) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = bytes.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// The bytes of a blob the system allocated, which is then released.
std::string takeBlob(DATA_BLOB& b) {
  std::string out;
  if (b.pbData != nullptr && b.cbData > 0) out.assign(reinterpret_cast<const char*>(b.pbData), b.cbData);
  if (b.pbData != nullptr) {
    SecureZeroMemory(b.pbData, b.cbData);
    LocalFree(b.pbData);
    b.pbData = nullptr;
  }
  return out;
}

class DPAPISealer final : public Sealer {
 public:
  std::string Name() const override { return "Windows DPAPI (machine scope)"; }

  base::Result<std::string> Seal(std::string_view secret) const override {
    if (secret.empty()) return std::string();
    const Crypt32& api = crypt32();
    if (api.err) return std::unexpected(base::Wrap(api.err, "CryptProtectData"));
    DATA_BLOB in = newBlob(secret), out{};
    if (!api.protect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE,
                     &out)) {
      return std::unexpected(base::Wrap(base::win::LastError(), "CryptProtectData"));
    }
    return std::string(kPrefix) + base::Base64Encode(takeBlob(out));
  }

  base::Result<std::string> Open(std::string_view sealed) const override {
    if (sealed.empty()) return std::string();
    if (sealed.starts_with("aesgcm:")) {
      return std::unexpected(
          base::New("the client secret was sealed with another computer's key file and cannot be opened here; "
                    "enter it again in the settings"));
    }
    if (!sealed.starts_with(kPrefix)) return OpenPlain(sealed);
    auto raw = base::Base64Decode(sealed.substr(kPrefix.size()));
    if (!raw) return std::unexpected(base::Wrap(raw.error(), "sealed secret is not valid base64"));
    const Crypt32& api = crypt32();
    const char* what = "CryptUnprotectData (was config.json copied from another machine?)";
    if (api.err) return std::unexpected(base::Wrap(api.err, "{}", what));
    DATA_BLOB in = newBlob(*raw), out{};
    if (!api.unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return std::unexpected(base::Wrap(base::win::LastError(), "{}", what));
    }
    return takeBlob(out);
  }
};

}  // namespace

std::shared_ptr<const Sealer> PlatformSealer(const std::string&) { return std::make_shared<DPAPISealer>(); }

}  // namespace config
