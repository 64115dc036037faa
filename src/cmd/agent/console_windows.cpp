// The console helpers of a program built for the Windows GUI subsystem: it
// has no console of its own, so the commands typed in a console write to
// the standard handles they were given (quillmere-tally-agent.com passes on
// its own; a redirection gives a file or a pipe) or, given none, to the
// console of whoever started them; service control shows a message box
// where there is neither.
#include "base/platform_windows.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "commands.h"

namespace cmd {

namespace {

// A standard handle that leads somewhere: a console, a pipe or a file.
bool usable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace

bool attachConsole() {
  // Joining the starter's console first makes its Ctrl-C reach this
  // process and, on Windows 7, the console handles passed on from it
  // usable. Access denied means the process has a console already (one it
  // was started with): that one is the user's too.
  const bool joined = AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED;
  const bool haveOut = usable(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool haveErr = usable(GetStdHandle(STD_ERROR_HANDLE));
  if (haveOut && haveErr) return true;
  if (!joined) return false;
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return false;
  // The console's output in place of each missing handle, for the system
  // and for the C library's streams. (Read access too: a console handle
  // without it cannot tell its mode, which decides that text reaches it as
  // UTF-16.)
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(con), _O_BINARY);
  std::fflush(stdout);
  std::fflush(stderr);
  if (!haveOut) {
    SetStdHandle(STD_OUTPUT_HANDLE, con);
    if (fd >= 0) _dup2(fd, _fileno(stdout));
  }
  if (!haveErr) {
    SetStdHandle(STD_ERROR_HANDLE, con);
    if (fd >= 0) _dup2(fd, _fileno(stderr));
  }
  return true;
}

void showMessage(const std::string& title, const std::string& text, bool isError) {
  MessageBoxW(nullptr, base::win::Wide(text).c_str(), base::win::Wide(title).c_str(),
              MB_OK | (isError ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace cmd
