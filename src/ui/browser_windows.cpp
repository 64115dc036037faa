// Opens a URL in the user's default browser the way Explorer would, through
// rundll32 and url.dll's FileProtocolHandler. rundll32 is started directly,
// never through a shell, and is not waited for.
#include "base/platform_windows.h"

#include "ui/server.h"

namespace ui {

base::Error OpenBrowser(std::string_view url) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::Wrap(base::win::LastError(), "GetSystemDirectory");
  const std::wstring program = std::wstring(dir, n) + L"\\rundll32.exe";
  // The URL is the rest of the command line, which rundll32 hands over as
  // it stands: quoted only when it holds a blank, and without quotes of its
  // own (a URL has none; a stray one is dropped).
  std::wstring arg;
  for (wchar_t c : base::win::Wide(url)) {
    if (c != L'"') arg += c;
  }
  if (arg.find_first_of(L" \t") != std::wstring::npos) arg = L"\"" + arg + L"\"";
  std::wstring cmdline = L"\"" + program + L"\" url.dll,FileProtocolHandler " + arg;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return base::Wrap(base::win::LastError(), "exec: \"rundll32\"");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace ui
