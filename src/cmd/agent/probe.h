// The probe's flags and text helpers, shared with its tests. They live in
// a namespace of their own: a bare truncate would meet the C library's
// truncate(2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/flag.h"

namespace cmd::probe {

// The probe's flags; each default leaves its setting as the settings file
// has it.
struct Flags {
  std::string host;
  int64_t port = 0;
  std::string encoding;
  int64_t timeout = 0;  // seconds
  bool raw = false;
};

// Defines the probe's flags on fs, bound to flags (which must outlive the
// parse).
void DefineFlags(base::FlagSet& fs, Flags& flags);

// text without its trailing line feeds, each line led by prefix, the lines
// joined by line feeds (none at the end). The empty text gives prefix.
std::string indent(std::string_view text, std::string_view prefix);

// text cut to its first limit bytes, followed by a note of how many bytes
// were cut, when it is longer; else text unchanged.
std::string truncate(std::string_view text, size_t limit);

// text, or "(none)" when it is empty.
std::string orNone(std::string_view text);

}  // namespace cmd::probe
