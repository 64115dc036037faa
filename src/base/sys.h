// The few operating-system facts every package may need.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// The computer's host name; empty when it cannot be read.
std::string Hostname();

// The platform in Go's words: "linux" or "windows"; "amd64" or "arm64".
const char* GoOS();
const char* GoArch();

}  // namespace base
