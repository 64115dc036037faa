// The tray companion is not part of this build yet: the word (and no word
// at all) says so where the user can see it, and the agent runs in the
// foreground with "console".
#include <cstdio>

#include "commands.h"

int runTray() {
  const std::string text =
      "the tray icon is not available in this build yet; run \"quillmere-tally-agent console\" instead";
  if (attachConsole()) {
    std::fprintf(stderr, "%s\n", text.c_str());
  } else {
    showMessage("Quillmere Tally Agent", text, true);
  }
  return 1;
}
