/*
 * Defines command-line flags bound to the caller's variables, then reads a list of words into
 * them. StringVar, IntVar, BoolVar and Func each record a Flag in flags_ through define. Parse
 * walks the words, looks names up with find and passes the value text to set, which converts it by
 * kind. Apart from a help request, what goes wrong in Parse leaves through fail, which prints the
 * message and the usage before returning the error. Flags must be defined before Parse, which
 * knows no others.
 */
#include "base/flag.h"

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/text.h"

namespace base {

namespace {

// Built on the first call, so it is ready even for code that runs during static initialization.
const Error& errParse() {
  static const Error e = New("parse error");
  return e;
}

const Error& errRange() {
  static const Error e = New("value out of range");
  return e;
}

// Sets bit 0x20, which turns 'X' into 'x' and leaves digits alone. Other characters may change too
// ('@' becomes a back quote), so compare the result with letters only.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores in s are well placed: only between digits (a base
// prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // The last thing seen: '^' for the start, '0' for a digit or base prefix, '_' for an underscore,
  // '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned 64-bit number in the bases ParseInt reads, without a sign.
Result<uint64_t> parseUint(std::string_view s) {
  // Also catches a lone sign, which ParseInt has already stripped.
  if (s.empty()) return std::unexpected(errParse());
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain "0" lands here too: nothing is left to read and n stays 0. A bare "0x" also does,
      // and fails because 'x' is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(errParse());
    }
    if (d >= base) return std::unexpected(errParse());
    if (n >= cutoff) return std::unexpected(errRange());
    n *= base;
    uint64_t n1 = n + d;
    // The product fits but adding the digit may still wrap: 18446744073709551610 + 6 gives 0,
    // which is less than n.
    if (n1 < n) return std::unexpected(errRange());
    n = n1;
  }
  // Checked against s0 because the prefix counts as a digit: "0x_1f" is accepted, while "1__2" and
  // "1_" are not.
  if (underscores && !underscoreOK(s0)) return std::unexpected(errParse());
  return n;
}

}  // namespace

const Error& ErrHelp() {
  static const Error e = New("flag: help requested");
  return e;
}

Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(errParse());
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  Result<uint64_t> un = parseUint(s);
  if (!un) return std::unexpected(un.error());
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return std::unexpected(errRange());
  // The negative side reaches one further, so exactly 2^63 passes here and the unsigned
  // subtraction below turns it into INT64_MIN.
  if (neg && *un > cutoff) return std::unexpected(errRange());
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

// Matches exact spellings only, so "tRUE" is a parse error.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::unexpected(errParse());
}

void FlagSet::define(Flag flag) {
  if (find(flag.name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

void FlagSet::StringVar(std::string& into, std::string name, std::string def, std::string usage) {
  // Copied before the next line moves def away.
  into = def;
  define({std::move(name), std::move(usage), Kind::String, std::move(def), &into});
}

void FlagSet::IntVar(int64_t& into, std::string name, int64_t def, std::string usage) {
  into = def;
  define({std::move(name), std::move(usage), Kind::Int, std::to_string(def), &into});
}

void FlagSet::BoolVar(bool& into, std::string name, bool def, std::string usage) {
  into = def;
  define({std::move(name), std::move(usage), Kind::Bool, def ? "true" : "false", &into});
}

void FlagSet::Func(std::string name, std::string usage, std::function<Error(std::string_view)> set) {
  define({std::move(name), std::move(usage), Kind::Func, "", nullptr, std::move(set)});
}

// The pointer refers into flags_, so it holds only until the next define, which may move the
// elements.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Each cast relies on the defining method having paired kind with the type behind into. Numbers
// and switches are converted before the variable is written, so a bad text leaves it unchanged.
Error FlagSet::set(const Flag& f, std::string_view text) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.into) = std::string(text);
      return {};
    case Kind::Int: {
      Result<int64_t> v = ParseInt(text);
      if (!v) return v.error();
      *static_cast<int64_t*>(f.into) = *v;
      return {};
    }
    case Kind::Bool: {
      Result<bool> v = ParseBool(text);
      if (!v) return v.error();
      *static_cast<bool*>(f.into) = *v;
      return {};
    }
    case Kind::Func:
      return f.func(text);
  }
  return {};
}

Error FlagSet::fail(std::string message) const {
  (void)WriteStream(out_, message + "\n");
  Usage();
  return New(std::move(message));
}

// Values are stored as the words are read, so flags ahead of a bad word stay set. rest_ is
// replaced only on success; after an error or a help request Args still gives what it held before.
Error FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // Rejects words such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;

    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-a=b=c" gives a the value "b=c". The value is cut out before
    // name is shortened, since both come from the same view.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        Usage();
        return ErrHelp();
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (f->kind == Kind::Bool) {
      // A switch never takes the next word as its value.
      if (Error err = set(*f, hasValue ? value : "true")) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, err));
      }
      continue;
    }
    // The next word is taken whatever it looks like, so "-port -5" reads -5 and even "--" can be a
    // value. "-host=" already has a value, an empty one, and takes no word.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    if (Error err = set(*f, value)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// Also runs for errors and help requests inside Parse. A function given to SetUsage must call
// PrintDefaults for the listing, as calling Usage would recurse without end.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  (void)WriteStream(out_, name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A name in back quotes inside the usage text names the value; else
    // the type does (a switch has none).
    std::string usage = f->usage;
    std::string valueName = f->kind == Kind::String ? "string"
                            : f->kind == Kind::Int  ? "int"
                            : f->kind == Kind::Func ? "value"
                                                    : "";
    // Only the first quoted pair counts, and its quotes are dropped: "read from `file`" has open
    // 10 and close 15, which gives "file" as the value name.
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        valueName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter switch keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Compares texts, so the zero forms must match what IntVar and BoolVar store in defText.
    const bool zero = f->defText == (f->kind == Kind::Int ? "0" : f->kind == Kind::Bool ? "false" : "");
    if (!zero)
      line += f->kind == Kind::String ? " (default " + Quote(f->defText) + ")" : " (default " + f->defText + ")";
    (void)WriteStream(out_, line + "\n");
  }
}

}  // namespace base
