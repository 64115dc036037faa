// Duration text (1h2m3.5s) and rounding.
#include "base/text.h"

namespace base {

namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of out; returns v / 10^prec.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Takes digits from the right and keeps none until the first nonzero one. With v = 1500 and prec
  // = 3, both zeros are skipped, ".5" is put in front of out and 1 is returned.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the magnitude of INT64_MIN does not fit in int64_t.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    // The text grows from right to left: 3723.5 seconds becomes "3.5s", then "2m3.5s", then
    // "1h2m3.5s". Smaller units stay even at zero, so one hour is "1h0m0s".
    out = "s";
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using Nanos = std::chrono::nanoseconds;
  // Also keeps a zero m away from the remainder below.
  if (m.count() <= 0) return d;
  int64_t dv = d.count(), mv = m.count();
  int64_t r = dv % mv;
  // Doubles as unsigned, since twice a large remainder can exceed int64_t.
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  // The remainder has the sign of dv, so it is made positive first. Halves go away from zero: -25
  // to a multiple of 10 has r = 5 and gives -30, while -24 gives -20.
  if (dv < 0) {
    r = -r;
    if (lessThanHalf(r, mv)) return Nanos(dv + r);
    if (int64_t d1 = dv - mv + r; d1 < dv) return Nanos(d1);
    return Nanos(INT64_MIN);
  }
  if (lessThanHalf(r, mv)) return Nanos(dv - r);
  if (int64_t d1 = dv + mv - r; d1 > dv) return Nanos(d1);
  return Nanos(INT64_MAX);
}

}  // namespace base
