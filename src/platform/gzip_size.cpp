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
  scratch_.append(data, len);
  const std::uint64_t base = total_ + len - scratch_.size();  // stream offset of scratch_[0]
  total_ += len;

  const auto* s = reinterpret_cast<const unsigned char*>(scratch_.data());
  const std::size_t size = scratch_.size();
  // Judge each position whose header bytes are all in; the ones after wait
  // for the next bytes.
  std::size_t j = unchecked_;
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
  // Keep what the positions still to judge need: four bytes before them and
  // the header bytes from them on.
  const std::size_t keepFrom = size > kKeep ? size - kKeep : 0;
  scratch_.erase(0, keepFrom);
  unchecked_ = j > keepFrom ? j - keepFrom : 0;
}

std::optional<std::uint64_t> GzipSizeScanner::Guess() const {
  if (total_ < kSmallestMember ||
      !plausibleHeader(reinterpret_cast<const unsigned char*>(head_.data()))) {
    return std::nullopt;
  }
  // scratch_ always holds the stream's last kKeep bytes, the last trailer among them.
  const auto* s = reinterpret_cast<const unsigned char*>(scratch_.data());
  return sum_ + le32(s + scratch_.size() - 4);
}

}  // namespace cdnlog::platform
