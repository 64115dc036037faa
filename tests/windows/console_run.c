/* console-run.exe PROGRAM [ARGS...]: runs PROGRAM in a fresh console of its
 * own, waits for it (at most 120 s), then writes what the console's screen
 * shows, line by line without trailing blanks, to this process's standard
 * output, and exits with PROGRAM's exit status (124 when it did not end).
 * A GUI-subsystem program that writes to its parent's console ("CONOUT$")
 * writes to the screen, not to the pipes a Linux test reads; this helper
 * brings the screen's text back to the test. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "command_line.h"

static void dumpScreen(HANDLE out) {
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    fprintf(stderr, "console-run: cannot read the console: %lu\n", GetLastError());
    return;
  }
  /* Up to the cursor's line; the cursor stands after the last line feed. */
  for (SHORT y = 0; y < info.dwCursorPosition.Y || (y == info.dwCursorPosition.Y && info.dwCursorPosition.X > 0);
       ++y) {
    wchar_t line[1024];
    DWORD width = (DWORD)info.dwSize.X < 1024 ? (DWORD)info.dwSize.X : 1024, got = 0;
    COORD at = {0, y};
    ReadConsoleOutputCharacterW(screen, line, width, at, &got);
    while (got > 0 && line[got - 1] == L' ') --got;
    char utf8[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, line, (int)got, utf8, sizeof utf8 - 1, NULL, NULL);
    utf8[n] = '\n';
    DWORD written;
    WriteFile(out, utf8, (DWORD)n + 1, &written, NULL);
  }
  CloseHandle(screen);
}

int main(void) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  FreeConsole();
  if (!AllocConsole()) {
    fprintf(stderr, "console-run: AllocConsole: %lu\n", GetLastError());
    return 125;
  }
  /* Wide enough that no line of the program's wraps. */
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
  COORD size = {1000, 500};
  if (screen == INVALID_HANDLE_VALUE || !SetConsoleScreenBufferSize(screen, size)) {
    fprintf(stderr, "console-run: cannot widen the console: %lu\n", GetLastError());
  }
  if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
  STARTUPINFOW si = {0};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(NULL, restOfCommandLine(GetCommandLineW()), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    fprintf(stderr, "console-run: CreateProcess: %lu\n", GetLastError());
    return 126;
  }
  DWORD code = 124;
  if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  } else {
    TerminateProcess(pi.hProcess, 124);
  }
  dumpScreen(out);
  return (int)code;
}
