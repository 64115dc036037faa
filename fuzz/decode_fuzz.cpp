// Decode of any bytes: UTF-16LE either refuses a big-endian mark or gives
// valid UTF-8 that encodes back to the same text; UTF-8 passes bytes through.
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "check.h"
#include "tally/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto utf8 = tally::kUTF8.Decode(in);
  FUZZ_CHECK(utf8.has_value() && *utf8 == in);

  auto text = tally::kUTF16LE.Decode(in);
  if (!text.has_value()) {
    std::string_view rest = in.starts_with("\xFF\xFE") ? in.substr(2) : in;
    FUZZ_CHECK(rest.starts_with("\xFE\xFF"));
    return 0;
  }
  FUZZ_CHECK(base::ToValidUTF8(*text) == *text);
  FUZZ_CHECK(text->size() <= in.size() / 2 * 3);
  // A text led by U+FEFF or U+FFFE encodes to a byte-order mark, which
  // Decode reads as such; every other text survives the round trip.
  if (!text->starts_with("\xEF\xBB\xBF") && !text->starts_with("\xEF\xBF\xBE")) {
    auto back = tally::kUTF16LE.Decode(tally::kUTF16LE.Encode(*text));
    FUZZ_CHECK(back.has_value() && *back == *text);
  }
  return 0;
}
