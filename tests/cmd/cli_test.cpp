#include <gtest/gtest.h>

#include "process.h"

namespace {

const std::string kHelp =
    "quillmere-tally-agent 0.2.0\n"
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
    "  --raw          Print the full raw response body, not just a summary\n";

TEST(CommandLine, HelpAndVersion) {
  for (const char* word : {"help", "-h", "--help"}) {
    Ran r = run({word, "ignored"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, kHelp) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  for (const char* word : {"version", "-v", "--version"}) {
    Ran r = run({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "quillmere-tally-agent 0.2.0\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(CommandLine, UnknownWordsGetTheirNameQuotedAndTheHelp) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const Case cases[] = {
      {"Console", R"("Console")"},
      {"CONSOLE", R"("CONSOLE")"},
      {"--console", R"("--console")"},
      {"--quiet", R"("--quiet")"},
      {"Help", R"("Help")"},
      {"two words", R"("two words")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
  };
  for (const Case& c : cases) {
    Ran r = run({c.word, "console"});
    EXPECT_EQ(r.status, 2) << c.quoted;
    EXPECT_EQ(r.out, "") << c.quoted;
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n" + kHelp) << c.quoted;
  }
}

}  // namespace
