/*
 * Supplies the POSIX default data directory and joins paths with "/"; an empty directory leaves
 * just the name to clean.
 */
#include "config/paths.h"
#include "config/paths_internal.h"

namespace config {

std::string internal::defaultDataDir() { return "/var/lib/quillmere-tally-agent"; }

std::string JoinPath(const std::string& dir, const std::string& name) {
  return internal::cleanBelowRoot(dir.empty() ? name : dir + "/" + name, '/', false);
}

}  // namespace config
