/*
 * Turns an instant into calendar fields and the fields into text. The functions that take an
 * instant go through civil, which shifts it by a zone offset and stores that offset beside the
 * fields, so digits and printed zone agree. The local offset is looked up for the instant being
 * formatted, not for the present moment.
 */
#include "base/time.h"

#include <fmt/format.h>

#include "base/sys.h"

namespace base {

namespace {

// The calendar fields of t as seen offset seconds east of UTC.
CivilTime civil(Time t, int offset) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps nanos from going negative before 1970: half a
  // second before the epoch is second -1 plus 500000000.
  auto secs = floor<seconds>(t);
  int64_t nanos = (t - secs).count();
  auto shifted = secs + seconds(offset);
  auto day = floor<days>(shifted);
  year_month_day ymd(day);
  hh_mm_ss hms(shifted - day);
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())),
                   static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()),
                   nanos,
                   offset};
}

// Works on the absolute value so the minutes carry no sign of their own: -12600 gives "-03:30".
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

CivilTime Local(Time t) {
  return civil(t, LocalOffset(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()));
}
CivilTime UTC(Time t) { return civil(t, 0); }

std::string FormatRFC3339Nano(const CivilTime& c) {
  std::string out = dateTime(c);
  if (c.nanos != 0) {
    // Padding to nine digits must come before trimming: 50000000 becomes "050000000", then "05".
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
  // Cut, not rounded: 999999999 gives .999 and never carries into the seconds.
  return fmt::format("{}.{:03}{}", dateTime(c), c.nanos / 1000000, zone(c.offsetSeconds));
}

std::string FormatClock(Time t) {
  CivilTime c = Local(t);
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

}  // namespace base
