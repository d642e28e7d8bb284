#include "cdnmanagement/inflate.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using testing_support::FileExists;
using testing_support::Gzip;
using testing_support::Logged;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

// Decompresses in a fresh directory, with one reader for every call, as a
// worker of the pool has.
class DecompressExecute : public ::testing::Test {
 protected:
  DecompressExecute() : cd_(dir_.path()) {}
  Decompressed run(const std::string& name, const std::string& newName, const Region* region = nullptr) {
    return decompressExecute(name, newName, region, reader_);
  }

  TempDir dir_;
  ScopedChdir cd_;
  platform::GzipReader reader_{-1, 1024, 1024};
};

TEST_F(DecompressExecute, Outcomes) {
  const std::string text = "GET /index.html 200\nGET /a.css 200\n";
  struct Case {
    std::string body;          // the compressed file's content
    bool whole;                // every member verified
    std::string out;           // content of x afterwards
    std::string errorTail;     // the [ERROR] line, if any
  };
  const std::string gz = Gzip(text);
  const std::vector<Case> cases = {
      {gz, true, text, ""},
      {gz + Gzip("second member\n"), true, text + "second member\n", ""},
      {"<html><body>404</body></html>", false, "",
       "[ERROR] [Decompress file x.gz failed: gzip: invalid header; x.gz is kept]"},
      {"", false, "", "[ERROR] [Decompress file x.gz failed: EOF; x.gz is kept]"},
      {gz.substr(0, gz.size() - 4), false, text,
       "[ERROR] [Decompress file x.gz failed: unexpected EOF; x.gz is kept]"},
  };
  for (const auto& c : cases) {
    TempDir sub;
    ScopedChdir cd(sub.path());
    WriteFile("x.gz", c.body);
    bool whole = false;
    const auto logged = Logged([&] { whole = run("x.gz", "x").whole; });
    EXPECT_EQ(whole, c.whole);
    // The compressed file stays either way: the merge removes it once the
    // day file holds its content.
    EXPECT_EQ(ReadFile("x.gz"), c.body);
    EXPECT_EQ(ReadFile("x"), c.out);
    // Its "Decompress file" line is the queue's, not the task's.
    std::vector<std::string> want;
    if (!c.errorTail.empty()) want.push_back(c.errorTail);
    EXPECT_EQ(logged, want);
  }
}

TEST_F(DecompressExecute, MissingInputLeavesEmptyOutput) {
  const auto logged = Logged([&] { run("gone.gz", "gone"); });
  EXPECT_EQ(ReadFile("gone"), "");
  EXPECT_EQ(logged, (std::vector<std::string>{"[ERROR] [Decompress file gone.gz failed: open gone.gz: no "
                                                "such file or directory; gone.gz is kept]"}));
}


using DecompressIntoDayFile = DecompressExecute;

TEST_F(DecompressIntoDayFile, BytesThatFillTheRegionGoThereAndAnyOthersToThePiece) {
  const std::string text = "GET /index.html 200\nGET /a.css 200\n";
  const std::string gz = Gzip(text);
  struct Case {
    std::string name;
    std::string body;
    uint64_t regionSize;
    bool whole, inDayFile;
    std::optional<std::string> piece;  // the piece's own file afterwards, if any
  };
  const std::vector<Case> cases = {
      {"as announced", gz, text.size(), true, true, std::nullopt},
      {"more than announced", gz + Gzip(text), text.size(), true, false, text + text},
      {"fewer than announced", gz, text.size() + 1, true, false, text},
      {"cut short", gz.substr(0, gz.size() - 4), text.size(), false, false, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sub;
    ScopedChdir cd(sub.path());
    WriteFile("x.gz", c.body);
    platform::File temp;
    ASSERT_EQ(platform::CreateFile(".d.part", temp, true), std::nullopt);
    ASSERT_EQ(platform::WriteAll(temp.fd(), "HEAD", 4, ""), std::nullopt);  // another piece's place
    const Region region{temp.fd(), 4, c.regionSize, ".d.part"};
    Decompressed result;
    Logged([&] { result = run("x.gz", "x", &region); });
    EXPECT_EQ(result.whole, c.whole);
    EXPECT_EQ(result.inDayFile, c.inDayFile);
    EXPECT_EQ(FileExists("x"), c.piece.has_value());
    if (c.piece) {
      EXPECT_EQ(ReadFile("x"), *c.piece);
    }
    EXPECT_EQ(ReadFile("x.gz"), c.body);
    if (c.inDayFile) {
      EXPECT_EQ(ReadFile(".d.part"), "HEAD" + text);
    }
  }
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
