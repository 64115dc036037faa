// The console helpers where every process keeps the standard streams it was
// started with: there is always somewhere to write.
#include <cstdio>

#include "commands.h"

bool attachConsole() { return true; }

void showMessage(const std::string& title, const std::string& text, bool isError) {
  (void)isError;
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}
