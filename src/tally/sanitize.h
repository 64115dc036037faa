// Repair of Tally's XML answers. Tally writes a leading byte-order mark,
// control characters that XML forbids, numeric references to forbidden
// characters (&#4;) and bare ampersands; Sanitize fixes exactly these so the
// answer parses, and says what it did in one note per kind of repair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally {

struct Sanitized {
  std::string text;
  // In the order the repairs run: mark, control characters, references,
  // ampersands. Empty when nothing was repaired.
  std::vector<std::string> notes;
};

// Removes one leading U+FEFF, drops control characters, removes numeric
// references to characters XML forbids, escapes bare "&" and trims Unicode
// white space from both ends. Bytes that are not UTF-8 become U+FFFD.
Sanitized Sanitize(std::string_view text);

}  // namespace tally
