// A command-line flag parser: -name value, -name=value, --name, bare
// switches and a "--" that ends the flags, with the probe's (and any later
// command's) errors and usage text in one form:
//
//   base::FlagSet fs("probe");
//   std::string host;
//   int64_t port = 0;
//   bool raw = false;
//   fs.StringVar(host, "host", "", "Tally host");
//   fs.IntVar(port, "port", 0, "Tally port");
//   fs.BoolVar(raw, "raw", false, "print the raw body");
//   if (base::Error err = fs.Parse(words)) return base::Is(err, base::ErrHelp()) ? 0 : 2;
//
// A flag is "-name" or "--name", its value after "=" or as the next word; a
// switch takes no next word but accepts "=true"/"=false" (and 1, 0, t, f,
// T, F, TRUE, FALSE, True, False). Parsing ends at "--" (consumed), at "-"
// or at the first word that is not a flag. An error is written to the
// output, followed by the usage listing, and returned; "-h" and "-help"
// (unless defined) write the listing and return ErrHelp().
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Returned by Parse for -h or -help when no such flag is defined.
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag bound to the caller's variable, which gets the default
  // at once and keeps it unless the command line sets the flag. The
  // variable must outlive Parse. Defining a name twice is a programming
  // error (it aborts).
  void StringVar(std::string& into, std::string name, std::string def, std::string usage);
  void IntVar(int64_t& into, std::string name, int64_t def, std::string usage);
  void BoolVar(bool& into, std::string name, bool def, std::string usage);
  // Defines a flag whose every value goes to set, each time the flag is
  // given (so a flag may gather several values); an error from set makes
  // the value invalid: `invalid value "V" for flag -NAME: <set's error>`.
  void Func(std::string name, std::string usage, std::function<Error(std::string_view)> set);

  // Where errors and the usage listing go; standard error by default.
  void SetOutput(std::FILE* out) { out_ = out; }
  // What Usage does instead of writing the listing, for a program with a
  // help text of its own.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  const std::string& Name() const { return name_; }

  // Parses args (without the program or command name). On error writes the
  // message and the listing to the output and returns the error, whose text
  // is the message.
  Error Parse(std::span<const std::string> args);

  // The words after the flags.
  std::span<const std::string> Args() const { return rest_; }

  // "Usage of NAME:" and the flags' listing, unless SetUsage gave another.
  void Usage() const;
  // The flags in name order: "  -name type", then four blanks, a tab and
  // the usage text (a one-letter switch keeps it on its own line after a
  // tab), with " (default …)" when the default is not "", 0 or false.
  void PrintDefaults() const;

 private:
  enum class Kind { String, Int, Bool, Func };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defText;  // the default as text, as the usage text shows it
    void* into;
    std::function<Error(std::string_view)> func;  // Kind::Func's setter
  };

  void define(Flag flag);
  const Flag* find(std::string_view name) const;
  // Sets the flag from text; no error, or the reason it could not be read.
  static Error set(const Flag& f, std::string_view text);
  Error fail(std::string message) const;

  std::string name_;
  std::FILE* out_ = stderr;
  std::function<void()> usage_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// A signed 64-bit number: an optional sign, then decimal, 0x hex,
// 0o or leading-0 octal, or 0b binary digits, with underscores between
// digits. Errors read "parse error" (not a number) or "value out of range",
// as the flag errors quote them.
Result<int64_t> ParseInt(std::string_view s);

// 1, t, T, TRUE, true, True and their 0/f/false forms; "parse error" else.
Result<bool> ParseBool(std::string_view s);

}  // namespace base
