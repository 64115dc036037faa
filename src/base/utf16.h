// Text crossing into the Windows API, which takes UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s as UTF-16 code units, with surrogate pairs above U+FFFF; bytes that are
// not UTF-8 become U+FFFD.
std::u16string ToUTF16(std::string_view s);
// UTF-16 code units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string FromUTF16(std::u16string_view s);

}  // namespace base
