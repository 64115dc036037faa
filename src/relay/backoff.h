// A growing, randomised wait: the poll loop's after passing failures, and
// one per result while it is being delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace relay {

// Given n above zero, an integer drawn evenly from [0, n).
using RandomFunc = std::function<int64_t(int64_t n)>;

// The system's uniform random source.
RandomFunc uniformRandom();

struct Backoff {
  std::chrono::nanoseconds base{0};  // the first window; a tenth of it is the shortest wait
  std::chrono::nanoseconds max{0};   // the longest window
  int attempt = 0;                   // failures since the last reset
  RandomFunc rnd;

  // The next wait: drawn evenly from [base/10, window), where the window is
  // base doubled once per earlier failure, capped at max; never below
  // base/10.
  std::chrono::nanoseconds Next();
  void Reset() { attempt = 0; }
};

Backoff newBackoff(std::chrono::nanoseconds base, std::chrono::nanoseconds max);

}  // namespace relay
