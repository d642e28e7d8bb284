#include "platform/gzip_size.h"

#include <gtest/gtest.h>

#include <random>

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

TEST(GzipSizeScanner, NoGuessForWhatIsNotGzip) {
  EXPECT_EQ(guess("<html><body>404 Not Found</body></html>", 5), std::nullopt);
  EXPECT_EQ(guess("", 1), std::nullopt);
  EXPECT_EQ(guess(Gzip("x").substr(0, 15), 4), std::nullopt);
}

}  // namespace
}  // namespace cdnlog::platform
