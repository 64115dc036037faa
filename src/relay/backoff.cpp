#include "relay/backoff.h"

#include <mutex>
#include <random>

namespace relay {

RandomFunc uniformRandom() {
  return [](int64_t n) -> int64_t {
    // One generator for the process, seeded from the system's source.
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
  };
}

std::chrono::nanoseconds Backoff::Next() {
  std::chrono::nanoseconds window = max;
  if (attempt < 30) {
    // base doubled attempt times, stopping once it reaches max (so any base
    // and max stay inside 64 bits).
    std::chrono::nanoseconds doubled = base;
    for (int i = 0; i < attempt && doubled < max; ++i) doubled = doubled > max / 2 ? max : doubled * 2;
    if (doubled.count() > 0 && doubled < max) window = doubled;
  }
  ++attempt;
  const std::chrono::nanoseconds floor = base / 10;
  if (window <= floor) return floor;
  return floor + std::chrono::nanoseconds(rnd((window - floor).count()));
}

Backoff newBackoff(std::chrono::nanoseconds base, std::chrono::nanoseconds max) {
  return Backoff{base, max, 0, uniformRandom()};
}

}  // namespace relay
