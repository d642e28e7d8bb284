// Synthetic web-server access logs for the benchmarks: deterministic lines in
// the combined log format, with the skew of real traffic (a few hot clients,
// pages and agents, many rare ones), so that they compress like real logs.
// Thread-safety: a generator belongs to one thread. Failure: none; a day that
// is not YYYY-MM-DD is written as given into the time stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cdnlog::bench {

class AccessLogGenerator {
 public:
  // Lines for `day` ("YYYY-MM-DD"); `seed` picks one of many equally likely logs.
  AccessLogGenerator(std::string_view day, std::uint64_t seed);

  // Appends one line, time-stamped hour:00:00 plus `second` (0..3599).
  void AppendLine(std::string& out, int hour, int second);

  // Appends whole lines to `out` until it has grown by at least `bytes`,
  // their time stamps spread evenly over the hour.
  void AppendHour(std::string& out, int hour, std::size_t bytes);

 private:
  std::uint64_t next();                 // xorshift64*
  std::size_t skewed(std::size_t n);    // 0..n-1, small values far more likely
  std::size_t uniform(std::size_t n);   // 0..n-1

  std::uint64_t state_;
  std::string date_;  // "01/Jan/2015"
};

// A deterministic log of about `bytes` bytes (whole lines), one hour's worth.
std::string AccessLogText(std::size_t bytes, std::uint64_t seed = 1);

}  // namespace cdnlog::bench
