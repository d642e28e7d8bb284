// libFuzzer target for GzipSizeScanner, which reads the compressed bytes of
// every download as they arrive, whoever sends them. For any bytes:
//  - fed whole, in pieces of a few bytes, and a byte at a time, the guess
//    after every piece is the one a plain scan of the bytes fed so far gives
//    (the ISIZE in front of every plausible member header at offset 20 or
//    more, plus the last four bytes; no guess for fewer than 20 bytes or a
//    start that is not a plausible header): where reads cut the stream
//    changes nothing;
//  - where zlib reads the bytes as gzip members that end exactly at the end
//    of the input, each beginning with a header the scanner knows, the guess
//    is never below the decompressed size, and equals it when no other place
//    in the input looks like a member boundary.
// The same checks run on a multi-member file that zlib builds from the input
// (its pieces each compressed, at a level the input picks), so that valid
// gzip with boundaries is always covered, not only when the fuzzer finds it.
//
// Built with clang when CMake has CDNLOG_FUZZ=ON; scripts/fuzz builds and runs it.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gzip_size.h"
#include "support/support.h"

namespace {

using cdnlog::platform::GzipSizeScanner;

// Aborts with a message: libFuzzer keeps the input that did it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gzip_size_fuzz: %s\n", what);
  std::abort();
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The fixed ten bytes of a member header as gzip writers make them: magic,
// deflate, no reserved flag, a known XFL and OS.
bool plausibleHeader(std::string_view s, std::size_t at) {
  if (at + 10 > s.size()) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(s.data() + at);
  return h[0] == 0x1f && h[1] == 0x8b && h[2] == 8 && (h[3] & 0xe0) == 0 &&
         (h[8] == 0 || h[8] == 2 || h[8] == 4) && (h[9] <= 13 || h[9] == 255);
}

constexpr std::size_t kSmallestMember = 20;  // header, empty deflate block, trailer

// The offsets (20 and up) where a member boundary seems to be.
std::vector<std::size_t> seemingBoundaries(std::string_view s) {
  std::vector<std::size_t> at;
  for (std::size_t p = kSmallestMember; p + 10 <= s.size(); ++p) {
    if (plausibleHeader(s, p)) at.push_back(p);
  }
  return at;
}

// The guess for each prefix of `s`, by a plain scan: guesses[n] for the first n bytes.
std::vector<std::optional<std::uint64_t>> plainGuesses(std::string_view s) {
  std::vector<std::optional<std::uint64_t>> guesses(s.size() + 1);
  const bool gzipStart = plausibleHeader(s, 0);
  std::uint64_t sum = 0;
  for (std::size_t n = kSmallestMember; n <= s.size(); ++n) {
    // The header that ends at n is judged once all of it is in.
    if (n - 10 >= kSmallestMember && plausibleHeader(s, n - 10)) sum += le32(s, n - 14);
    if (gzipStart) guesses[n] = sum + le32(s, n - 4);
  }
  return guesses;
}

// Feeds `s` in pieces of `piece` bytes and checks the guess after each.
void checkFed(std::string_view s, std::size_t piece,
              const std::vector<std::optional<std::uint64_t>>& want) {
  GzipSizeScanner scanner;
  if (scanner.Guess() != want[0]) fail("a guess before any byte");
  for (std::size_t at = 0; at < s.size(); at += piece) {
    const std::size_t n = std::min(piece, s.size() - at);
    scanner.Feed(s.data() + at, n);
    if (scanner.Guess() != want[at + n]) fail("the guess differs from a plain scan's");
  }
  scanner.Feed(s.data(), 0);  // an empty read changes nothing
  if (scanner.Guess() != want[s.size()]) fail("an empty read changed the guess");
}

// zlib's reading of `gz` as members that end exactly at its end: where each
// starts and how many bytes it inflates to. nullopt where zlib finds a fault.
struct Member {
  std::size_t start;
  std::uint64_t size;
};
std::optional<std::vector<Member>> members(std::string_view gz) {
  if (gz.empty()) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) fail("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::vector<Member> out{{0, 0}};
  std::optional<std::vector<Member>> result;
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.back().size += sizeof buf - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        result = std::move(out);
        break;
      }
      out.push_back({gz.size() - zs.avail_in, 0});
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return result;
}

void checkAll(std::string_view s) {
  const auto want = plainGuesses(s);
  for (const std::size_t piece : {s.size() + 1, 1 + s.size() % 7, std::size_t{1}}) {
    checkFed(s, piece, want);
  }

  const auto real = members(s);
  if (!real) return;
  bool known = true;
  std::uint64_t size = 0;
  std::vector<std::size_t> starts;
  for (const Member& m : *real) {
    known = known && plausibleHeader(s, m.start);
    size += m.size;
    if (m.start > 0) starts.push_back(m.start);
  }
  if (!known) return;  // a header the scanner does not take for one: no promise
  const std::optional<std::uint64_t> guess = want[s.size()];
  if (!guess) fail("no guess for valid gzip");
  if (*guess < size) fail("the guess is below the decompressed size");
  if (seemingBoundaries(s) == starts && *guess != size) {
    fail("the guess misses the decompressed size with only true boundaries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkAll(bytes);

  // A file of up to four members, its pieces compressed by zlib at the level
  // the first byte picks (0 stores the input as it is, so the fuzzer can put
  // whatever it likes between the true boundaries).
  if (size < 2) return 0;
  const int level = data[0] % 10;
  const std::size_t count = 1 + data[1] % 4;
  const std::string_view rest = bytes.substr(2);
  std::string file;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = rest.size() * i / count, to = rest.size() * (i + 1) / count;
    file += testing_support::Gzip(rest.substr(from, to - from), level);
  }
  const auto real = members(file);
  if (!real || real->size() != count) fail("zlib does not read back what it wrote");
  checkAll(file);
  return 0;
}
