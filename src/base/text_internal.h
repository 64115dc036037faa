// What the text helpers' files share inside package base.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Appends the low `digits` hexadecimal digits of v, lower case.
void appendHex(std::string& out, uint32_t v, int digits);

}  // namespace base
