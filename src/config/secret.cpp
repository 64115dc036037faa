/*
 * Tells clear secrets from sealed ones by prefix alone; an unknown prefix counts as clear text.
 */
#include "config/secret.h"

namespace config {

std::string OpenPlain(std::string_view text) {
  if (text.starts_with("plain:")) text.remove_prefix(6);
  return std::string(text);
}

bool IsClearSecret(std::string_view text) {
  return !text.empty() && !text.starts_with("aesgcm:") && !text.starts_with("dpapi:");
}

}  // namespace config
