// The probe's text helpers, shared with its tests. They live in a namespace
// of their own: a bare truncate would meet the C library's truncate(2).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace probe {

// text without its trailing line feeds, each line led by prefix, the lines
// joined by line feeds (none at the end). The empty text gives prefix.
std::string indent(std::string_view text, std::string_view prefix);

// text cut to its first limit bytes, followed by a note of how many bytes
// were cut, when it is longer; else text unchanged.
std::string truncate(std::string_view text, size_t limit);

// text, or "(none)" when it is empty.
std::string orNone(std::string_view text);

}  // namespace probe
