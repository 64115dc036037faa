// Wall-clock times and their text forms (RFC 3339 as the agent writes it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

// A wall-clock instant with nanosecond resolution. Time{} is the zero time.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// A time broken into its calendar fields in some zone.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;      // 0..999999999
  int offsetSeconds;  // east of UTC
};
// In the computer's local zone (honours TZ, POSIX zone strings included).
CivilTime Local(Time t);
CivilTime UTC(Time t);

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare point)
// dropped, and the zone as +hh:mm or Z: 2026-03-01T14:30:00.5+05:30.
std::string FormatRFC3339Nano(const CivilTime& c);
// The same in the local zone, and in UTC (always Z).
std::string FormatRFC3339Nano(Time t);
std::string FormatRFC3339NanoUTC(Time t);
// Log line form: exactly three fraction digits, local zone: 2026-03-01T14:30:00.000+05:30.
std::string FormatRFC3339Millis(Time t);
// Local time of day as 15:04:05.
std::string FormatClock(Time t);

}  // namespace base
