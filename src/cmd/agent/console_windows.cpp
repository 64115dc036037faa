// The console helpers of a program built for the Windows GUI subsystem: it
// has no console of its own, so service control writes to the console of
// whoever started it, or shows a message box.
#include "base/platform_windows.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "commands.h"

bool attachConsole() {
  // Access denied means the process has a console already (one it was
  // started with): that one is the user's too.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return false;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  // One open file as both standard output and standard error, for the
  // system and for the C library's streams. (Read access too: a console
  // handle without it cannot tell its mode, which decides that text reaches
  // it as UTF-16.)
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, out);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_BINARY);
  if (fd < 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  _dup2(fd, _fileno(stdout));
  _dup2(fd, _fileno(stderr));
  return true;
}

void showMessage(const std::string& title, const std::string& text, bool isError) {
  MessageBoxW(nullptr, base::win::Wide(text).c_str(), base::win::Wide(title).c_str(),
              MB_OK | (isError ? MB_ICONERROR : MB_ICONINFORMATION));
}
