// Reading a simulator's command line: options are "--name value" or
// "--name=value" (short ones like "-h" take the next word). A bad command
// line ends the program with status 2 and a pointer to --help.
//
//   simtool::Options opts("tally-sim", argc, argv);
//   while (opts.Next()) {
//     if (opts.Name() == "--port") port = opts.Number(0, 65535);
//     else opts.Fail(fmt::format("unknown option {}", opts.Name()));
//   }
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace simtool {

// Prints "PROGRAM: message" and how to get help, and exits with status 2.
[[noreturn]] inline void UsageError(std::string_view program, std::string_view message) {
  fmt::print(stderr, "{0}: {1}\nrun {0} --help for the options\n", program, message);
  std::exit(2);
}

// A whole decimal number, optionally signed, and nothing else.
inline bool ParseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

class Options {
 public:
  Options(std::string_view program, int argc, char** argv) : program_(program), argc_(argc), argv_(argv) {}

  // Moves to the next option; false when the command line is used up.
  bool Next() {
    if (++i_ >= argc_) return false;
    name_ = argv_[i_];
    hasValue_ = false;
    if (auto eq = name_.find('='); name_.starts_with("--") && eq != std::string_view::npos) {
      value_ = std::string(name_.substr(eq + 1));
      name_ = name_.substr(0, eq);
      hasValue_ = true;
    }
    return true;
  }

  // The option as written, without its "=value".
  std::string_view Name() const { return name_; }

  // The option's value: what followed "=", else the next word.
  std::string Value() {
    if (hasValue_) return value_;
    if (i_ + 1 >= argc_) Fail(fmt::format("{} needs a value", name_));
    return argv_[++i_];
  }

  // The option's value as a whole number from lo to hi.
  int64_t Number(int64_t lo, int64_t hi) {
    std::string v = Value();
    int64_t n = 0;
    if (!ParseInt(v, n) || n < lo || n > hi) Fail(fmt::format("{}: bad number {}", name_, v));
    return n;
  }

  // For an option that takes no value: refuses "--name=value".
  void Switch() const {
    if (hasValue_) Fail(fmt::format("{} takes no value", name_));
  }

  [[noreturn]] void Fail(std::string_view message) const { UsageError(program_, message); }

 private:
  const std::string_view program_;
  const int argc_;
  char** const argv_;
  int i_ = 0;
  std::string_view name_;
  std::string value_;
  bool hasValue_ = false;
};

}  // namespace simtool
