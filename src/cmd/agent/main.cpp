// The entry point: the first command word picks the run mode.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "commands.h"
#include "runtime.h"

namespace cmd {

// fmt reads the whole text as a format string with kVersion as its one argument, so a literal
// brace added here must be doubled.
void usage(std::FILE* out) {
  (void)base::WriteStream(
      out, fmt::format("quillmere-tally-agent {}\n"
                       "\n"
                       "Relays requests from the Quillmere server to Tally Prime on this computer.\n"
                       "\n"
                       "Usage:\n"
                       "  agent                    Tray app (Windows) or foreground (elsewhere)\n"
                       "  agent console            Run in the foreground, logging to this terminal\n"
                       "  agent probe [flags]      Query a real Tally and print exactly what came back\n"
                       "  agent version            Print the version\n"
                       "\n"
                       "Service control (Windows SCM / systemd), needs administrator or root:\n"
                       "  agent install            Register the service and set it to start at boot\n"
                       "  agent uninstall          Remove the service\n"
                       "  agent start | stop | restart | status\n"
                       "  (--quiet: no message box when there is no console. Exit codes: 0 done,\n"
                       "   1 failed, 3 needs administrator; status: 0 running, 3 stopped, 4 not installed)\n"
                       "\n"
                       "Settings are edited in a browser. Run the agent, then open the URL it prints\n"
                       "(by default http://127.0.0.1:9765).\n"
                       "\n"
                       "Probe flags:\n"
                       "  --host H       Tally host           (default: from settings)\n"
                       "  --port N       Tally port           (default: from settings)\n"
                       "  --encoding E   utf16le or utf8      (default: from settings)\n"
                       "  --timeout S    Seconds to wait      (default: from settings)\n"
                       "  --raw          Print the full raw response body, not just a summary\n",
                       kVersion));
}

// The comparison is of whole words: "--quiet=1" does not count as "--quiet".
bool hasFlag(std::span<const std::string> words, std::string_view flag) {
  for (const std::string& w : words) {
    if (w == flag) return true;
  }
  return false;
}

// Picks the run mode by the first word; main's whole work.
int dispatch(int argc, char** argv) {
  // This comes before any output and any run mode: on Windows it sets the mode of the standard
  // streams, on Linux what a write to a closed pipe does.
  initProcess();

  const std::vector<std::string> args = commandWords(argc, argv);
  const std::string word = args.empty() ? "" : args[0];
  // Taking subspan(1) of an empty list is undefined, hence the separate case. The span only views
  // args, which lives until dispatch returns and so outlasts every run mode.
  const std::span<const std::string> rest = args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);

  // No word at all means the tray, as when the program is started by a double click. The tray and
  // service modes are chosen before attachConsole, so dispatch joins no console for them.
  if (word.empty() || word == "tray") return runTray();
  if (word == "service") return runService();
  if (const std::optional<ServiceWord> control = ParseServiceWord(word)) {
    // The flag may stand anywhere after the service word; other words there are ignored.
    return controlService(*control, hasFlag(rest, "--quiet"));
  }
  // The other words print in the console they were typed in (the service
  // words above see to that themselves: they may show a message box
  // instead).
  attachConsole();
  // Two further spellings mean the same mode. runConsole must block or take over the stop requests
  // before any thread exists, so nothing earlier in dispatch may start one.
  if (word == "console" || word == "run" || word == "foreground") return runConsole();
  if (word == "probe") return runProbe(rest);
  if (word == "help" || word == "-h" || word == "--help") {
    usage(stdout);
    return 0;
  }
  if (word == "version" || word == "-v" || word == "--version") {
    (void)base::WriteStdout(fmt::format("quillmere-tally-agent {}\n", kVersion));
    return 0;
  }
  (void)base::WriteStderr(fmt::format("unknown command {}\n\n", base::Quote(word)));
  // Help that was asked for goes to standard output with status 0; after an unknown word it goes
  // to standard error with status 2, so a script can tell them apart.
  usage(stderr);
  return 2;
}

}  // namespace cmd

int main(int argc, char** argv) { return cmd::dispatch(argc, argv); }
