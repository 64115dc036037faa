// The few operating-system facts every package may need.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// An error carrying the system's error number code (SysError) with the
// system's text for it, first letter lower case: "connection refused",
// "address already in use". Codes as the platform reports them: errno
// values on Linux, Windows and Winsock codes on Windows.
Error OSError(int code);

// The value of the environment variable name as UTF-8; empty when it is
// not set. On Windows it is read through the wide API: the C library's
// narrow copy is in the ANSI code page, where a folder named "é" under
// code page 932, or a character beyond the Basic Multilingual Plane under
// any code page, would come out as other characters.
std::string Getenv(const char* name);

// The computer's host name; empty when it cannot be read.
std::string Hostname();

// How many seconds the computer's local zone is east of UTC at the instant
// unixSeconds (daylight saving included). A TZ variable in the environment
// names the zone where the platform's C library honours one (POSIX zone
// strings such as "XYZ-5:30"); it is read afresh on every call.
int LocalOffset(int64_t unixSeconds);

// The platform as the server's poll names it: "linux" or "windows"; "amd64" or "arm64".
const char* PlatformOS();
const char* PlatformArch();

}  // namespace base
