// The console helpers where every process keeps the standard streams it was
// started with: there is always somewhere to write.
#include "base/file.h"
#include "commands.h"

namespace cmd {

bool attachConsole() { return true; }

void showMessage(const std::string& title, const std::string& text, bool isError) {
  (void)isError;
  (void)base::WriteStderr(title + ": " + text + "\n");
}

}  // namespace cmd
