// Base64 decoding of a relayed request's body, whatever the server sent:
// either an error that names a byte of the input (or its end), or bytes
// that encode back to text of the same length which decodes to them again.
// And any bytes survive encoding and decoding.
#include <charconv>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "check.h"
#include "input.h"

namespace {

constexpr std::string_view kIllegal = "illegal base64 data at input byte ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);

  auto back = base::Base64Decode(base::Base64Encode(in));
  FUZZ_CHECK(back.has_value() && *back == in);

  auto out = base::Base64Decode(in);
  if (!out) {
    std::string message = out.error().Message();
    FUZZ_CHECK(message.starts_with(kIllegal));
    size_t at = 0;
    std::string_view digits = std::string_view(message).substr(kIllegal.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
    FUZZ_CHECK(ec == std::errc() && end == digits.data() + digits.size());
    // The offending byte is a real one, never a skipped line break.
    FUZZ_CHECK(at <= in.size());
    if (at < in.size()) FUZZ_CHECK(in[at] != '\r' && in[at] != '\n');
    return 0;
  }

  std::string text;
  for (char c : in) {
    if (c != '\r' && c != '\n') text += c;
  }
  FUZZ_CHECK(text.size() % 4 == 0);
  size_t fill = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  FUZZ_CHECK(out->size() == text.size() / 4 * 3 - fill);
  std::string again = base::Base64Encode(*out);
  FUZZ_CHECK(again.size() == text.size());
  // Only the unused low bits of the last character may differ.
  if (!text.empty()) {
    size_t last = text.size() - 1 - fill;
    FUZZ_CHECK(again.substr(0, last) == text.substr(0, last) && again.substr(last + 1) == text.substr(last + 1));
  }
  auto twice = base::Base64Decode(again);
  FUZZ_CHECK(twice.has_value() && *twice == *out);
  return 0;
}
