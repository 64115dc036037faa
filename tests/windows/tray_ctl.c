/* tray-ctl.exe title | click ID: finds the running tray's hidden window
 * (class QuillmereTallyAgentTray) and writes its title, which is the icon's
 * tooltip, to standard output as UTF-8, or sends it the menu command ID as
 * the menu would. Exits 1 when there is no tray window, 2 on bad use. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HWND tray = FindWindowW(L"QuillmereTallyAgentTray", NULL);
  if (tray == NULL) return 1;
  if (wcscmp(argv[1], L"title") == 0) {
    wchar_t title[512];
    int n = GetWindowTextW(tray, title, 512);
    char utf8[2048];
    int len = WideCharToMultiByte(CP_UTF8, 0, title, n, utf8, sizeof utf8, NULL, NULL);
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8, (DWORD)len, &written, NULL);
    return 0;
  }
  if (wcscmp(argv[1], L"click") == 0 && argc == 3) {
    return PostMessageW(tray, WM_COMMAND, (WPARAM)_wtoi(argv[2]), 0) ? 0 : 1;
  }
  return 2;
}
