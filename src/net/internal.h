// Internal to the net package: what its source files share.
#pragma once

#include <string>
#include <string_view>

namespace net::internal {

// Initialises libcurl for the process, once, whichever thread comes first.
void InitCurl();

// Header names, schemes and host names compare without regard to ASCII case.
char LowerASCII(char c);
std::string LowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace net::internal
