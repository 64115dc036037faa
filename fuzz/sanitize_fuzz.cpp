// Sanitize on any text: whatever comes in, what comes out is valid UTF-8
// with nothing left to repair, and parsing it never crashes.
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "tally/node.h"
#include "tally/sanitize.h"
#include "tally/sanitize_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tally::Sanitized out = tally::Sanitize(in);
  FUZZ_CHECK(out.notes.size() <= 4);
  FUZZ_CHECK(base::ToValidUTF8(out.text) == out.text);
  FUZZ_CHECK(base::TrimSpace(out.text).size() == out.text.size());
  FUZZ_CHECK(tally::stripControlChars(out.text).removed == 0);
  tally::FixedAmpersands again = tally::fixAmpersands(out.text);
  FUZZ_CHECK(again.referencesRemoved == 0 && again.ampersandsEscaped == 0 && again.text == out.text);
  if (out.notes.empty() && base::ToValidUTF8(in) == in) FUZZ_CHECK(out.text == base::TrimSpace(in));
  (void)tally::Parse(out.text);
  return 0;
}
