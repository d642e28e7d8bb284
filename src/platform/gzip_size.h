// Guesses the plain size of gzip data from its compressed bytes alone, as
// they stream past, without inflating anything: the sum of the length fields
// (ISIZE) of the members' trailers. A member boundary is recognised as a
// trailer followed by a plausible member header (magic, method 8, no
// reserved flag bits, a known XFL and OS), which random deflate data matches
// about once in tens of thousands of files; a wrong guess is only a guess.
//
// It lets the decompression phase give every piece its place in the day file
// before any of them is inflated. Whoever uses the guess must check it
// against what inflating really produces.
// Thread-safety: one scanner per stream. Failure: no guess (nullopt) for data
// that does not start like gzip or is shorter than one member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cdnlog::platform {

class GzipSizeScanner {
 public:
  // The next bytes of the stream.
  void Feed(const char* data, std::size_t len);
  // The guess for the bytes fed so far, taken as the whole stream.
  std::optional<std::uint64_t> Guess() const;

 private:
  static constexpr std::size_t kHeader = 10;  // fixed part of a member header
  static constexpr std::size_t kKeep = 4 + kHeader - 1;

  // Judges the positions from next_ on that have their four bytes before and
  // their header bytes in s[0, size), s[0] being the stream's byte `base`.
  void judge(const unsigned char* s, std::size_t size, std::uint64_t base);

  std::string head_;            // the stream's first bytes, up to a header's
  std::string tail_;            // the stream's last bytes, up to kKeep
  std::uint64_t next_ = 0;      // stream positions before this one were judged
  std::uint64_t total_ = 0;     // bytes fed
  std::uint64_t sum_ = 0;       // the ISIZE of each member before a boundary found
};

}  // namespace cdnlog::platform
