// The wire encoding of the agent's own requests to Tally: how request text
// becomes bytes, which charset its Content-Type names, and how the answer's
// bytes become text again. Relayed requests never pass through here.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tally {

// A string type with two meaningful values, "utf16le" (Tally's default:
// UTF-16 code units low byte first, no byte-order mark) and "utf8". Every
// other value behaves exactly like "utf16le".
class Encoding {
 public:
  Encoding() = default;
  Encoding(std::string value) : value_(std::move(value)) {}  // NOLINT: a string type
  Encoding(const char* value) : value_(value) {}             // NOLINT

  const std::string& String() const noexcept { return value_; }
  bool Empty() const noexcept { return value_.empty(); }
  friend bool operator==(const Encoding&, const Encoding&) = default;

  // "utf-8" for "utf8", "utf-16" otherwise: the label after
  // "text/xml;charset=".
  std::string_view Charset() const noexcept;

  // The request text as wire bytes. UTF-8: the text's own bytes. UTF-16LE:
  // surrogate pairs above U+FFFF, no byte-order mark; bytes of the text that
  // are not UTF-8 become U+FFFD.
  std::string Encode(std::string_view text) const;

  // The answer's bytes as UTF-8 text. UTF-8: the bytes unchanged, nothing
  // validated, a leading byte-order mark kept (the response repair removes
  // it). UTF-16LE: a leading FF FE is skipped, a leading FE FF is refused, an
  // odd last byte is ignored and a surrogate without its partner becomes
  // U+FFFD; nothing else fails.
  base::Result<std::string> Decode(std::string_view bytes) const;

 private:
  bool isUTF8() const noexcept { return value_ == "utf8"; }
  std::string value_;
};

inline const Encoding kUTF16LE{"utf16le"};
inline const Encoding kUTF8{"utf8"};

// "utf8" when the setting is exactly "utf8", "utf16le" for anything else
// (empty, "UTF8", "utf-8", ...).
Encoding ParseEncoding(std::string_view setting);

}  // namespace tally

template <>
struct fmt::formatter<tally::Encoding> : fmt::formatter<std::string_view> {
  auto format(const tally::Encoding& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.String(), ctx);
  }
};
