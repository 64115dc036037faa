#include "config/paths.h"

#include <vector>

#include "base/sys.h"
#include "config/paths_internal.h"

namespace config {

std::string DataDir() {
  std::string dir = base::Getenv("QUILLMERE_TALLY_AGENT_DIR");
  if (!dir.empty()) return dir;
  return internal::defaultDataDir();
}

std::string ConfigPath() { return JoinPath(DataDir(), "config.json"); }

std::string LogDir() { return JoinPath(DataDir(), "logs"); }

namespace internal {

std::string cleanBelowRoot(std::string_view path, char sep, bool hasRoot) {
  bool rooted = !path.empty() && path.front() == sep;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, sep) : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  if (out.empty() && !hasRoot) return ".";
  return out;
}

}  // namespace internal

}  // namespace config
