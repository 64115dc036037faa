/*
 * Joins Windows paths by splitting off the drive or share, so that only the rest goes through the
 * lexical clean-up.
 */
#include "base/sys.h"
#include "config/paths.h"
#include "config/paths_internal.h"

namespace config {

std::string internal::defaultDataDir() {
  std::string programData = base::Getenv("ProgramData");
  if (programData.empty()) programData = "C:\\ProgramData";
  return JoinPath(programData, "QuillmereTallyAgent");
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string path = dir.empty() ? name : dir + "\\" + name;
  // Must come before the root search, which looks for backslashes only: "//srv/data" then counts
  // as a share too.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // The root that ".." never climbs above: a drive ("C:") or a share
  // ("\\server\share").
  size_t rootEnd = 0;
  if (path.size() >= 2 && path[1] == ':') rootEnd = 2;
  if (path.starts_with("\\\\")) {
    size_t server = path.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : path.find('\\', server + 1);
    // With no separator after the share name, as in "\\srv\data", the whole path is root;
    // "\\srv\data\x" splits before "\x".
    rootEnd = share == std::string::npos ? path.size() : share;
  }
  return path.substr(0, rootEnd) + internal::cleanBelowRoot(std::string_view(path).substr(rootEnd), '\\', rootEnd > 0);
}

}  // namespace config
