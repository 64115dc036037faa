// The Windows API headers come first: bcrypt.h needs windows.h before it.
#include "base/platform_windows.h"

#include <bcrypt.h>

#include <algorithm>
#include <ctime>
#include <mutex>

namespace base {

std::string Getenv(const char* name) {
  const std::wstring wideName = win::Wide(name);
  std::wstring value(256, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    SetLastError(NO_ERROR);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // not set, or set to nothing
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);  // n counts the terminating null; changed meanwhile: ask again
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, 1u << 30));
    NTSTATUS status =
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(Errorf("BCryptGenRandom: NTSTATUS {:#010x}", static_cast<uint32_t>(status)));
    done += chunk;
  }
  return out;
}

// The system's own text for code: FormatMessage in English where the
// system has it, without the line break at its end.
Error OSError(int code) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[512];
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           sizeof buf / sizeof buf[0], nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, buf, sizeof buf / sizeof buf[0], nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  std::string text = n > 0 ? win::Narrow(std::wstring_view(buf, n)) : fmt::format("winapi error #{}", code);
  return FromErrno(code, text);
}

// The physical DNS host name: the computer's own name, not one that a
// cluster gives it.
std::string Hostname() {
  wchar_t buf[256];
  DWORD size = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) return {};
  return win::Narrow(std::wstring_view(buf, size));
}

int LocalOffset(int64_t unixSeconds) {
  // The C library's zone state is process-wide: one reader at a time.
  static std::mutex zoneMu;
  std::lock_guard lock(zoneMu);
  _tzset();
  __time64_t t = unixSeconds;
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  // The local fields read back as if they were UTC, less the instant itself.
  return static_cast<int>(_mkgmtime64(&tm) - t);
}

const char* PlatformOS() { return "windows"; }

const char* PlatformArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "386";
#endif
}

}  // namespace base
