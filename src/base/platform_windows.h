// What the Windows sides of the seams share: text crossing into the Windows
// API as UTF-16, and errors from the system's codes. Included only by
// *_windows.cpp files.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sys.h"
#include "base/utf16.h"

namespace base::win {

// UTF-8 as the UTF-16 the wide API takes; invalid bytes become U+FFFD.
inline std::wstring Wide(std::string_view s) {
  std::u16string u = ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// What the wide API returned, as UTF-8.
inline std::string Narrow(std::wstring_view s) { return FromUTF16(std::u16string(s.begin(), s.end())); }

// The calling thread's last error, with the system's text for it.
inline Error LastError() { return OSError(static_cast<int>(GetLastError())); }

}  // namespace base::win
