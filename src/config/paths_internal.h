// Shared between paths.cpp and the platform files paths_<platform>.cpp.
#pragma once

#include <string>
#include <string_view>

namespace config::internal {

// The data directory when the environment names none.
std::string defaultDataDir();

// Lexical clean-up of a path below its root (the root, a drive or a share,
// already split off): duplicate separators collapse, "." elements go, ".."
// removes the element before it, or is dropped right after a root. Nothing
// touches the file system. Empty and relative results keep their form; an
// empty relative path reads ".".
std::string cleanBelowRoot(std::string_view path, char sep, bool hasRoot);

}  // namespace config::internal
