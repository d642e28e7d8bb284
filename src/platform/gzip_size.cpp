#include "platform/gzip_size.h"

#include <algorithm>
#include <cstring>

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
    std::string seam = tail_;
    seam.append(data, std::min(len, kKeep));
    judge(reinterpret_cast<const unsigned char*>(seam.data()), seam.size(), start - tail_.size());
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
  while (j + kHeader <= size) {
    const void* hit = std::memchr(s + j, 0x1f, size - kHeader + 1 - j);
    if (!hit) {
      j = size - kHeader + 1;
      break;
    }
    j = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
    // A boundary needs a whole member before it, and its trailer's ISIZE in reach.
    if (base + j >= kSmallestMember && j >= 4 && plausibleHeader(s + j)) {
      sum_ += le32(s + j - 4);
    }
    ++j;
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
