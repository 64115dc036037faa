/* What the Wine helpers (console-ctrl, console-run) share: the command line
 * after the helper's own name, which is the program to run with its words. */
#pragma once

#include <wchar.h>

static wchar_t* restOfCommandLine(wchar_t* cmd) {
  int quoted = 0;
  for (; *cmd && (quoted || (*cmd != L' ' && *cmd != L'\t')); ++cmd) {
    if (*cmd == L'"') quoted = !quoted;
  }
  while (*cmd == L' ' || *cmd == L'\t') ++cmd;
  return cmd;
}
