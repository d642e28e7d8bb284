// The waits between the attempts of a call that may pass: a schedule of
// waits (the second attempt after the first, and so on), each scaled by a
// random factor so that calls that failed together do not all come back at
// once, and at least what a Retry-After asks, up to a ceiling. The transfer
// set's retries (transfer_retry.h) and the listing's calls keep to it alike.
//
// Thread-safety: a plain value; the random source is the caller's. Failure:
// none.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace cdnlog::platform {

class RetrySchedule {
 public:
  // `delays`: the waits before the second, third, ... attempt; `spread`:
  // each is scaled by a random factor in [1 - spread, 1 + spread];
  // `retryAfterCeiling`: the most a Retry-After may ask.
  RetrySchedule(std::vector<std::chrono::milliseconds> delays, double spread,
                std::chrono::milliseconds retryAfterCeiling)
      : delays_(std::move(delays)), spread_(spread), retryAfterCeiling_(retryAfterCeiling) {}

  // Attempts a call gets in all.
  int attempts() const { return 1 + static_cast<int>(delays_.size()); }

  // The wait a Retry-After asks for (nothing: none), held to the ceiling.
  std::chrono::milliseconds RetryAfterWait(std::optional<std::chrono::milliseconds> asked) const {
    return std::min(asked.value_or(std::chrono::milliseconds(0)), retryAfterCeiling_);
  }

  // The wait after attempt `attempt` (1, 2, ..., below attempts()) failed:
  // the schedule's, drawn from `rng`, or `atLeast` when that is longer.
  std::chrono::milliseconds Wait(int attempt, std::chrono::milliseconds atLeast,
                                 std::minstd_rand& rng) const {
    std::uniform_real_distribution<double> factor(1 - spread_, 1 + spread_);
    const auto base = static_cast<double>(delays_[attempt - 1].count());
    return std::max(std::chrono::milliseconds(std::llround(base * factor(rng))), atLeast);
  }

 private:
  std::vector<std::chrono::milliseconds> delays_;
  double spread_;
  std::chrono::milliseconds retryAfterCeiling_;
};

}  // namespace cdnlog::platform
