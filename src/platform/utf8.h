// The well-formed UTF-8 sequences (Unicode table 3-7, RFC 3629) by their
// first byte: no overlong form, no surrogate (ED A0..BF), nothing above
// U+10FFFF. Shared by the JSON reader, which refuses anything else, and the
// log's escaping, which shows anything else byte by byte.
#pragma once

#include <optional>

namespace cdnlog::platform {

struct Utf8Lead {
  int more;            // bytes that follow the first
  unsigned char low;   // the second byte's range; every later one is 80..BF
  unsigned char high;
};

// What a sequence that begins with `c` must look like; nullopt for a byte
// that begins none (ASCII, a continuation byte, C0, C1, F5..FF).
inline std::optional<Utf8Lead> Utf8LeadOf(unsigned char c) {
  if (c >= 0xc2 && c <= 0xdf) return Utf8Lead{1, 0x80, 0xbf};
  if (c == 0xe0) return Utf8Lead{2, 0xa0, 0xbf};
  if (c == 0xed) return Utf8Lead{2, 0x80, 0x9f};
  if (c >= 0xe1 && c <= 0xef) return Utf8Lead{2, 0x80, 0xbf};
  if (c == 0xf0) return Utf8Lead{3, 0x90, 0xbf};
  if (c == 0xf4) return Utf8Lead{3, 0x80, 0x8f};
  if (c >= 0xf1 && c <= 0xf3) return Utf8Lead{3, 0x80, 0xbf};
  return std::nullopt;
}

}  // namespace cdnlog::platform
