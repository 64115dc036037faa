#include "base/time.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace base {

namespace {

CivilTime civil(Time t, bool local) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (local) {
    // tzset rereads TZ (so a changed zone is picked up) and rebuilds the C
    // library's zone state; one call at a time, under a lock the thread
    // checkers can see.
    static std::mutex zoneMu;
    std::lock_guard lock(zoneMu);
    tzset();
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     nanos,      local ? static_cast<int>(tm.tm_gmtoff) : 0};
}

std::string zone(int offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

std::string dateTime(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

CivilTime Local(Time t) { return civil(t, true); }
CivilTime UTC(Time t) { return civil(t, false); }

std::string FormatRFC3339Nano(const CivilTime& c) {
  std::string out = dateTime(c);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + zone(c.offsetSeconds);
}

std::string FormatRFC3339Nano(Time t) { return FormatRFC3339Nano(Local(t)); }
std::string FormatRFC3339NanoUTC(Time t) { return FormatRFC3339Nano(UTC(t)); }

std::string FormatRFC3339Millis(Time t) {
  CivilTime c = Local(t);
  return fmt::format("{}.{:03}{}", dateTime(c), c.nanos / 1000000, zone(c.offsetSeconds));
}

std::string FormatClock(Time t) {
  CivilTime c = Local(t);
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

}  // namespace base
