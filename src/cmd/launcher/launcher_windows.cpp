// quillmere-tally-agent.com: the agent's face in a command prompt.
//
// The agent's exe is built for the GUI subsystem, so that the service, the
// tray and a double-click open no console window. The price is that a
// command prompt neither gives such a program its console nor waits for
// it: "help", "version", "probe" and "console" typed there would print
// nothing and come back at once. This small console-subsystem program sits
// beside the exe under the same name; a command prompt or PowerShell finds
// the .com before the .exe when the operator types the bare name, and
// waits for it as for any console program. It starts
// quillmere-tally-agent.exe from its own folder (never from PATH) with the
// words it was given, unchanged, hands it its standard handles (a console,
// or whatever the operator redirected them to), lets the console's Ctrl-C
// reach it (both share the console; this program ignores the event itself)
// and ends with the agent's exit status.
//
// Win32 only and small: it must start in no time, and it can fail in only a
// few ways, each reported on standard error with exit status 1.
#include <windows.h>

namespace {

// The exe this program starts, in its own folder.
constexpr wchar_t kAgent[] = L"quillmere-tally-agent.exe";

size_t length(const wchar_t* s) {
  size_t n = 0;
  while (s[n] != L'\0') ++n;
  return n;
}

// Memory from the process heap; the process ends soon, so nothing is freed.
wchar_t* allocate(size_t chars) {
  return static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, chars * sizeof(wchar_t)));
}

// Text to standard error: as UTF-16 to a console, as UTF-8 to a pipe or
// file.
void writeError(const wchar_t* text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const DWORD chars = static_cast<DWORD>(length(text));
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, text, chars, &written, nullptr);
    return;
  }
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return;
  char* utf8 = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(bytes)));
  if (utf8 == nullptr) return;
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), utf8, bytes, nullptr, nullptr);
  WriteFile(err, utf8, static_cast<DWORD>(bytes), &written, nullptr);
}

// "quillmere-tally-agent: <what>: <the system's text for code>" and a line
// feed on standard error; the exit status of a launch that failed.
int fail(const wchar_t* what, DWORD code) {
  wchar_t* reason = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&reason), 0, nullptr);
  writeError(L"quillmere-tally-agent: ");
  writeError(what);
  writeError(L": ");
  if (reason != nullptr) {
    // The system's text ends in a line break of its own.
    size_t n = length(reason);
    while (n > 0 && (reason[n - 1] == L'\r' || reason[n - 1] == L'\n' || reason[n - 1] == L' ')) reason[--n] = L'\0';
    writeError(reason);
  } else {
    writeError(L"system error");
  }
  writeError(L"\n");
  return 1;
}

// The full path of this program; null when the system cannot say.
wchar_t* ownPath() {
  for (DWORD size = MAX_PATH;; size *= 2) {
    wchar_t* path = allocate(size);
    if (path == nullptr) return nullptr;
    const DWORD n = GetModuleFileNameW(nullptr, path, size);
    if (n == 0) return nullptr;
    if (n < size) return path;
    if (size >= 32768) return nullptr;  // longer than any path the system takes
  }
}

// The command line after this program's name: where the name ends by the
// rule Windows parses it with (at the closing quote when it begins with
// one, else at the first blank or tab), the rest as it stands, separators
// included.
const wchar_t* wordsAfterName(const wchar_t* cmd) {
  if (*cmd == L'"') {
    ++cmd;
    while (*cmd != L'\0' && *cmd != L'"') ++cmd;
    if (*cmd == L'"') ++cmd;
  } else {
    while (*cmd != L'\0' && *cmd != L' ' && *cmd != L'\t') ++cmd;
  }
  return cmd;
}

// Marks a standard handle inheritable, so the agent can be handed it.
// Windows 7 gives console programs pseudo-handles that refuse this and are
// passed on to a child that joins the same console anyway; such a failure
// changes nothing.
HANDLE passOn(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

// Every process of the console receives its Ctrl-C and Ctrl-Break; the
// agent decides what they mean (console mode stops, a probe ends). This
// program stays until the agent has ended, to give back its status. A
// handler, not SetConsoleCtrlHandler(NULL, TRUE): that would be inherited
// and make the agent ignore Ctrl-C too. Closing the console, log-off and
// shutdown take their default course.
BOOL WINAPI onControl(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE; }

}  // namespace

int main() {
  wchar_t* self = ownPath();
  if (self == nullptr) return fail(L"cannot find its own path", GetLastError());

  // The agent's exe in the same folder: the folder part of this program's
  // path, then the exe's name.
  size_t folder = length(self);
  while (folder > 0 && self[folder - 1] != L'\\' && self[folder - 1] != L'/') --folder;
  const size_t nameLength = length(kAgent);
  wchar_t* agent = allocate(folder + nameLength + 1);
  if (agent == nullptr) return fail(L"cannot start the agent", ERROR_NOT_ENOUGH_MEMORY);
  for (size_t i = 0; i < folder; ++i) agent[i] = self[i];
  for (size_t i = 0; i < nameLength; ++i) agent[folder + i] = kAgent[i];
  // Renamed to the exe's own name, this program would start itself forever.
  if (CompareStringOrdinal(self, -1, agent, -1, TRUE) == CSTR_EQUAL) {
    writeError(L"quillmere-tally-agent: ");
    writeError(self);
    writeError(L" is the console launcher, not the agent: name it quillmere-tally-agent.com\n");
    return 1;
  }

  // "<the exe's path in quotes>" and the words after this program's name,
  // as they were typed; a blank between the two where none was.
  const wchar_t* words = wordsAfterName(GetCommandLineW());
  const size_t agentLength = length(agent), wordsLength = length(words);
  wchar_t* cmd = allocate(agentLength + wordsLength + 4);
  if (cmd == nullptr) return fail(L"cannot start the agent", ERROR_NOT_ENOUGH_MEMORY);
  size_t at = 0;
  cmd[at++] = L'"';
  for (size_t i = 0; i < agentLength; ++i) cmd[at++] = agent[i];
  cmd[at++] = L'"';
  if (wordsLength > 0 && words[0] != L' ' && words[0] != L'\t') cmd[at++] = L' ';
  for (size_t i = 0; i < wordsLength; ++i) cmd[at++] = words[i];

  SetConsoleCtrlHandler(onControl, TRUE);

  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = passOn(STD_INPUT_HANDLE);
  si.hStdOutput = passOn(STD_OUTPUT_HANDLE);
  si.hStdError = passOn(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(agent, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    const DWORD code = GetLastError();
    wchar_t* what = allocate(agentLength + 16);
    if (what == nullptr) return fail(L"cannot start the agent", code);
    const wchar_t prefix[] = L"cannot start ";
    size_t n = 0;
    for (size_t i = 0; prefix[i] != L'\0'; ++i) what[n++] = prefix[i];
    for (size_t i = 0; i < agentLength; ++i) what[n++] = agent[i];
    return fail(what, code);
  }
  CloseHandle(pi.hThread);

  // As long as the agent runs: in console mode that is until Ctrl-C, and a
  // command prompt waits just as long for a console program.
  DWORD status = 1;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &status)) {
    return fail(L"cannot wait for the agent", GetLastError());
  }
  return static_cast<int>(status);
}
