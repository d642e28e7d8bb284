#include "platform/gzip_size.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cdnlog::platform {
namespace {

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The fixed part of a member header as gzip writers make it.
bool plausibleHeader(const unsigned char* h) {
  const unsigned xfl = h[8], os = h[9];
  return h[0] == 0x1f && h[1] == 0x8b && h[2] == 8 && (h[3] & 0xe0) == 0 &&
         (xfl == 0 || xfl == 2 || xfl == 4) && (os <= 13 || os == 255);
}

// The smallest member: a header, an empty deflate block, a trailer.
constexpr std::uint64_t kSmallestMember = 20;

// The first j in [from, last] where s[j] is 0x1f and s[j + 1] is 0x8b, the
// magic every member header opens with; last + 1 where there is none. Reads
// s[from] to s[last + 1].
//
// This runs on the transfer loop's thread over every byte downloaded. In
// deflate data one byte in 256 is 0x1f, so a search for that byte alone stops
// every few hundred bytes; both bytes together come about once in 64 KiB.
// SSE2 is part of x86-64, so it needs no check at run time: each step
// compares 64 positions, the bytes at them and the bytes one further on.
std::size_t findMagic(const unsigned char* s, std::size_t from, std::size_t last) {
  std::size_t j = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(0x1f);
  const __m128i second = _mm_set1_epi8(static_cast<char>(0x8b));
  const auto at = [&](std::size_t k) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second));
  };
  // Positions j to j + 63 are all candidates and s[j + 64] is readable.
  while (j <= last && last - j >= 63) {
    const __m128i m0 = at(j), m1 = at(j + 16), m2 = at(j + 32), m3 = at(j + 48);
    const __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
    if (_mm_movemask_epi8(any) != 0) {
      const auto bits = [](__m128i m) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))}; };
      const std::uint64_t mask = bits(m0) | bits(m1) << 16 | bits(m2) << 32 | bits(m3) << 48;
      return j + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
    j += 64;
  }
#endif
  for (; j <= last; ++j) {
    const void* hit = std::memchr(s + j, 0x1f, last + 1 - j);
    if (!hit) return last + 1;
    j = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
    if (s[j + 1] == 0x8b) return j;
  }
  return last + 1;
}

}  // namespace

void GzipSizeScanner::Feed(const char* data, std::size_t len) {
  if (len == 0) return;
  if (head_.size() < kHeader) head_.append(data, std::min(len, kHeader - head_.size()));
  const std::uint64_t start = total_;  // stream offset of data[0]
  total_ += len;

  // The positions whose bytes reach back into the earlier bytes are judged
  // on a seam of the kept bytes and the first new ones; all others where
  // they stand, so that the stream is read once and never copied.
  if (next_ < start + 4) {
    unsigned char seam[2 * kKeep];
    const std::size_t add = std::min(len, kKeep);
    std::memcpy(seam, tail_.data(), tail_.size());
    std::memcpy(seam + tail_.size(), data, add);
    judge(seam, tail_.size() + add, start - tail_.size());
  }
  if (next_ >= start + 4) judge(reinterpret_cast<const unsigned char*>(data), len, start);

  // Keep what the positions still to judge need (four bytes before them and
  // the header bytes from them on), the last trailer among them.
  if (len >= kKeep) {
    tail_.assign(data + len - kKeep, kKeep);
  } else {
    tail_.append(data, len);
    if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
  }
}

void GzipSizeScanner::judge(const unsigned char* s, std::size_t size, std::uint64_t base) {
  std::size_t j = static_cast<std::size_t>(next_ - base);
  if (j + kHeader <= size) {
    const std::size_t last = size - kHeader;  // the last position whose header is all in
    for (j = findMagic(s, j, last); j <= last; j = findMagic(s, j + 1, last)) {
      // A boundary needs a whole member before it, and its trailer's ISIZE in reach.
      if (base + j >= kSmallestMember && j >= 4 && plausibleHeader(s + j)) {
        sum_ += le32(s + j - 4);
      }
    }
  }
  if (base + j > next_) next_ = base + j;
}

std::optional<std::uint64_t> GzipSizeScanner::Guess() const {
  if (total_ < kSmallestMember ||
      !plausibleHeader(reinterpret_cast<const unsigned char*>(head_.data()))) {
    return std::nullopt;
  }
  // tail_ holds the stream's last kKeep bytes, the last trailer among them.
  const auto* s = reinterpret_cast<const unsigned char*>(tail_.data());
  return sum_ + le32(s + tail_.size() - 4);
}

}  // namespace cdnlog::platform
