#include "platform/gzip_size.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "support/support.h"

namespace cdnlog::platform {
namespace {

using testing_support::Gzip;

std::optional<std::uint64_t> guess(const std::string& gz, size_t chunk) {
  GzipSizeScanner scanner;
  for (size_t i = 0; i < gz.size(); i += chunk) scanner.Feed(gz.data() + i, std::min(chunk, gz.size() - i));
  return scanner.Guess();
}

std::string randomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>(rng());  // incompressible: deflate data full of 0x1f bytes
  return s;
}

TEST(GzipSizeScanner, SumsTheMembersWhateverTheChunks) {
  char name[] = "piece.log";
  gz_header named{};
  named.name = reinterpret_cast<Bytef*>(name);
  const std::string text = "GET /a 200\n";
  struct Case {
    std::string label;
    std::string gz;
    uint64_t plain;
  };
  const std::string big = randomText(300000, 1);
  const std::vector<Case> cases = {
      {"one member", Gzip(text), text.size()},
      {"three members", Gzip(text) + Gzip(big) + Gzip(text), 2 * text.size() + big.size()},
      {"an empty member between", Gzip(text) + Gzip("") + Gzip(text), 2 * text.size()},
      {"a member with a name field", Gzip(big) + Gzip(text, {.header = &named}), big.size() + text.size()},
      {"stored blocks", Gzip(big, 0) + Gzip(big, 0), 2 * big.size()},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{13}, size_t{4096}, c.gz.size()}) {
      SCOPED_TRACE(c.label + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(guess(c.gz, chunk), c.plain);
    }
  }
}

// The guess by a plain scan of every position: the ISIZE before each
// plausible member header at offset 20 or more, plus the last four bytes;
// and how many such headers there are.
std::pair<uint64_t, size_t> plainScan(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto le32 = [&](size_t at) {
    return uint64_t{p[at]} | uint64_t{p[at + 1]} << 8 | uint64_t{p[at + 2]} << 16 | uint64_t{p[at + 3]} << 24;
  };
  uint64_t sum = le32(s.size() - 4);
  size_t headers = 0;
  for (size_t at = 20; at + 10 <= s.size(); ++at) {
    const bool header = p[at] == 0x1f && p[at + 1] == 0x8b && p[at + 2] == 8 && (p[at + 3] & 0xe0) == 0 &&
                        (p[at + 8] == 0 || p[at + 8] == 2 || p[at + 8] == 4) && (p[at + 9] <= 13 || p[at + 9] == 255);
    if (header) {
      sum += le32(at - 4);
      ++headers;
    }
  }
  return {sum, headers};
}

// Headers planted at every offset within the scan's 64-byte steps, next to
// each other, at the very end, and lone magic bytes (0x1f 0x8b with no
// header, 0x1f before a chunk's end, 0x8b first in a chunk) among random
// bytes: every one is found, or passed over, wherever the reads cut the stream.
TEST(GzipSizeScanner, FindsEveryHeaderWhereverItStands) {
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::string s = Gzip("x");
  size_t planted = 0;
  for (size_t offset = 0; offset < 130; ++offset) {
    std::string filler = randomText(offset + 4, static_cast<unsigned>(offset));
    for (auto& c : filler) {
      if (c == '\x1f') c = 'a';  // no magic by chance: every header here is planted
    }
    s += filler;
    switch (offset % 3) {
      case 0:
        s += header;
        planted += 1;
        break;
      case 1: s += header.substr(0, 2) + "\x09" + header.substr(3); break;  // not deflate: no boundary
      default:
        s += header + header;
        planted += 2;
        break;
    }
  }
  s += "\x1f\x8b\x07\x00" + header;  // a header whose bytes end the stream
  planted += 1;
  const auto [want, headers] = plainScan(s);
  ASSERT_EQ(headers, planted);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{9}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}, s.size()}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    EXPECT_EQ(guess(s, chunk), want);
  }
}

TEST(GzipSizeScanner, NoGuessForWhatIsNotGzip) {
  EXPECT_EQ(guess("<html><body>404 Not Found</body></html>", 5), std::nullopt);
  EXPECT_EQ(guess("", 1), std::nullopt);
  EXPECT_EQ(guess(Gzip("x").substr(0, 15), 4), std::nullopt);
}

}  // namespace
}  // namespace cdnlog::platform
