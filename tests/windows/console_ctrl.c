/* console-ctrl.exe PROGRAM [ARGS...]: runs PROGRAM in a console of its own
 * (which PROGRAM's process attaches to as its parent's) with this process's
 * standard handles, and turns a Ctrl-C that reaches this process (under
 * Wine: SIGINT to it) into a Ctrl-C event for every process of the console.
 * Exits with PROGRAM's exit status; PROGRAM ends with this process (a job
 * object), so a test that kills the helper leaves nothing behind. The
 * Windows end-to-end test stops the agent this way, as a user's Ctrl-C
 * would in a console window. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "command_line.h"

static HANDLE interrupted;

static BOOL WINAPI onCtrl(DWORD event) {
  (void)event;
  SetEvent(interrupted);
  return TRUE;
}

int main(void) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
         err = GetStdHandle(STD_ERROR_HANDLE);
  FreeConsole();
  if (!AllocConsole()) {
    fprintf(stderr, "console-ctrl: AllocConsole: %lu\n", GetLastError());
    return 125;
  }
  interrupted = CreateEventW(NULL, TRUE, FALSE, NULL);
  SetConsoleCtrlHandler(onCtrl, TRUE);

  HANDLE job = CreateJobObjectW(NULL, NULL);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {0};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si = {0};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(NULL, restOfCommandLine(GetCommandLineW()), NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi)) {
    fprintf(stderr, "console-ctrl: CreateProcess: %lu\n", GetLastError());
    return 126;
  }
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);

  HANDLE waits[2] = {pi.hProcess, interrupted};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    SetConsoleCtrlHandler(onCtrl, FALSE);
    SetConsoleCtrlHandler(NULL, TRUE); /* this process ignores the event it sends */
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      fprintf(stderr, "console-ctrl: GenerateConsoleCtrlEvent: %lu\n", GetLastError());
    }
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) return 124;
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
