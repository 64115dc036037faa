// The simulators' command lines, read with base::FlagSet: "--name value" or
// "--name=value" (one dash will do), switches, and a help text of the
// simulator's own on --help or -h. A bad command line ends the program with
// status 2 and a pointer to --help.
//
//   base::FlagSet fs("tally-sim");
//   int64_t port = 0;
//   fs.Func("port", "", simtool::Number(port, 0, 65535));
//   simtool::Parse(fs, kHelp, argc, argv);
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/flag.h"
#include "base/text.h"

namespace simtool {

// Prints "PROGRAM: message" and how to get help, and exits with status 2.
[[noreturn]] inline void UsageError(std::string_view program, std::string_view message) {
  fmt::print(stderr, "{0}: {1}\nrun {0} --help for the options\n", program, message);
  std::exit(2);
}

// A flag's setter for a whole number from lo to hi (written as base's
// flags read numbers).
inline std::function<base::Error(std::string_view)> Number(int64_t& into, int64_t lo, int64_t hi) {
  return [&into, lo, hi](std::string_view text) -> base::Error {
    base::Result<int64_t> n = base::ParseInt(text);
    if (!n) return n.error();
    if (*n < lo || *n > hi) return base::Errorf("not from {} to {}", lo, hi);
    into = *n;
    return {};
  };
}

// Parses the command line into the flags defined on fs. --help and -h print
// help on standard output and end the program (status 0); an error, or a
// word that is no flag, ends it with status 2.
inline void Parse(base::FlagSet& fs, const char* help, int argc, char** argv) {
  const std::string program = fs.Name();
  bool wantHelp = false;
  fs.BoolVar(wantHelp, "help", false, "");
  fs.BoolVar(wantHelp, "h", false, "");
  fs.SetUsage([program] { fmt::print(stderr, "run {} --help for the options\n", program); });
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (base::Error err = fs.Parse(words)) std::exit(2);
  if (wantHelp) {
    std::fputs(help, stdout);
    std::exit(0);
  }
  if (!fs.Args().empty()) UsageError(program, fmt::format("unexpected argument {}", base::Quote(fs.Args()[0])));
}

}  // namespace simtool
