#include "clog/status_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "clog/clog.h"
#include "support/support.h"

namespace cdnlog::clog {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

TEST(FormatStatus, PhasesCountsRateAndWidth) {
  struct Case {
    std::string day;
    size_t index, count;
    Phase phase;
    size_t done, total;
    uint64_t bytes;
    double seconds;
    size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"2015-01-01", 1, 3, Phase::kListing, 0, 0, 0, 2.0, 80, "[1/3] 2015-01-01: listing"},
      {"2015-01-01", 2, 30, Phase::kDownloading, 12, 24, 362'387'865, 8.0, 80,
       "[2/30] 2015-01-01: downloading 12/24 files, 345.6 MiB, 43.2 MiB/s"},
      // No rate in the first half second: it would be noise.
      {"d", 1, 1, Phase::kDownloading, 0, 1, 1000, 0.2, 80, "[1/1] d: downloading 0/1 file, 1000 B"},
      {"d", 1, 1, Phase::kDecompressing, 3, 24, 3ull << 30, 2.0, 80,
       "[1/1] d: decompressing 3/24 files, 3.0 GiB, 1.5 GiB/s"},
      {"d", 1, 1, Phase::kMerging, 0, 24, 0, 1.0, 80, "[1/1] d: merging 24 files"},
      // Cut to the width, never inside a UTF-8 sequence; control characters
      // and invalid UTF-8 escaped as in the log (C1 raw and in UTF-8 too).
      {"2015-01-01", 2, 30, Phase::kDownloading, 12, 24, 0, 0, 20, "[2/30] 2015-01-01: d"},
      {"\xC3\xA9\xC3\xA9", 1, 1, Phase::kListing, 0, 0, 0, 0, 8, "[1/1] \xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9", 1, 1, Phase::kListing, 0, 0, 0, 0, 7, "[1/1] \xC3\xA9"},
      {"a\x1b[2Jb\n", 1, 1, Phase::kListing, 0, 0, 0, 0, 80, "[1/1] a\\x1b[2Jb\\n: listing"},
      {"\x9b" "31m\xc2\x9d" "0;t\xff", 1, 1, Phase::kListing, 0, 0, 0, 0, 80,
       "[1/1] \\x9b31m\\u009d0;t\\xff: listing"},
      {"", 1, 2, Phase::kListing, 0, 0, 0, 0, 80, "[1/2] \"\": listing"},
      {"d", 1, 1, Phase::kListing, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    StatusView v;
    v.day = c.day;
    v.dayIndex = c.index;
    v.dayCount = c.count;
    v.phase = c.phase;
    v.filesDone = c.done;
    v.filesTotal = c.total;
    v.bytes = c.bytes;
    v.seconds = c.seconds;
    EXPECT_EQ(FormatStatus(v, c.width), c.want);
  }
}

TEST(FormatBytes, Units) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
      {10ull << 20, "10.0 MiB"}, {(5ull << 30) / 2, "2.5 GiB"}, {3ull << 40, "3.0 TiB"},
      {5000ull << 40, "5000.0 TiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(FormatBytes(bytes), want) << bytes;
}

// The log and the status line on one file, as on a terminal where standard
// output and standard error are the same device: the bytes in order.
class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(dir_.file("tty").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    log_ = std::make_unique<Logger>(fd_);
  }
  void TearDown() override { ::close(fd_); }
  // What was written, with every log line's time stamp cut out.
  std::string written() const {
    const std::string all = ReadFile(dir_.file("tty"));
    std::string out;
    for (size_t i = 0; i < all.size();) {
      if (testing_support::HasStamp(all.substr(i, testing_support::kStampLength))) {
        i += testing_support::kStampLength;
      } else {
        out += all[i++];
      }
    }
    return out;
  }

  TempDir dir_;
  int fd_ = -1;
  std::unique_ptr<Logger> log_;
};

TEST_F(StatusLineTest, ClearedAroundEachLogLineAndErasedAtTheEnd) {
  StatusLine status;
  status.SetRedrawInterval(int64_t{3600} * 1'000'000'000);  // no update is ever due
  status.Enable(*log_, fd_);
  status.StartDay("2015-01-01", 1, 2);
  log_->Output("[INFO]", "Starting");
  status.SetPhase(Phase::kDownloading, 2);
  log_->Output("[ERROR]", "one failed");
  status.FileDone();  // not due: an [ERROR] line leaves the status off until then
  status.Finish();
  status.AddBytes(10);  // after the end: nothing
  log_->Output("[INFO]", "Done");

  const std::string listing = "\r[1/2] 2015-01-01: listing\x1b[K";
  const std::string downloading = "\r[1/2] 2015-01-01: downloading 0/2 files, 0 B\x1b[K";
  const std::string clear = "\r\x1b[K";
  EXPECT_EQ(written(), listing + clear + "[INFO] [Starting]\n" + listing + downloading + clear +
                           "[ERROR] [one failed]\n" + "[INFO] [Done]\n");
}

// Log lines that go elsewhere (standard output on a file, standard error on
// the terminal) do not touch the status line.
TEST_F(StatusLineTest, LeftAloneByLogLinesThatGoElsewhere) {
  StatusLine status;
  status.SetRedrawInterval(int64_t{3600} * 1'000'000'000);
  Logger elsewhere(fd_);
  status.Enable(elsewhere, fd_, /*aroundLogLines=*/false);
  status.StartDay("2015-01-01", 1, 1);
  elsewhere.Output("[INFO]", "Starting");
  status.Finish();
  EXPECT_EQ(written(), "\r[1/1] 2015-01-01: listing\x1b[K[INFO] [Starting]\n\r\x1b[K");
}

TEST_F(StatusLineTest, UpdatesRedrawWhenDueAndFromAnyThread) {
  StatusLine status;
  status.SetRedrawInterval(0);
  status.Enable(*log_, fd_);
  status.StartDay("d", 1, 1);
  status.SetPhase(Phase::kDecompressing, 1);
  status.AddBytes(2048);
  status.FileDone();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        status.AddBytes(1);
        if (i % 50 == 0) log_->Output("[INFO]", "x");
      }
    });
  }
  for (auto& t : threads) t.join();
  status.Tick();
  status.Finish();

  const std::string text = written();
  const size_t bytesDrawn = text.find("\r[1/1] d: decompressing 0/1 file, 2.0 KiB");
  ASSERT_NE(bytesDrawn, std::string::npos) << text;
  EXPECT_NE(text.find("\r[1/1] d: decompressing 1/1 file, 2.0 KiB", bytesDrawn), std::string::npos) << text;
  // The last drawing counts every byte; each log line stands whole after a clear.
  EXPECT_NE(text.find("\r[1/1] d: decompressing 1/1 file, 2.8 KiB"), std::string::npos) << text;
  const std::string clear = "\r\x1b[K";
  EXPECT_TRUE(text.ends_with(clear)) << text;
  size_t lines = 0;
  for (size_t at = text.find("[INFO] [x]\n"); at != std::string::npos; at = text.find("[INFO] [x]\n", at + 1)) {
    EXPECT_EQ(text.compare(at - clear.size(), clear.size(), clear), 0);
    ++lines;
  }
  EXPECT_EQ(lines, 16u);
}

TEST_F(StatusLineTest, OffWritesNothing) {
  StatusLine status;  // never enabled
  status.StartDay("d", 1, 1);
  status.SetPhase(Phase::kDownloading, 3);
  status.AddBytes(5);
  status.FileDone();
  status.Tick();
  log_->Output("[INFO]", "line");
  status.Finish();
  EXPECT_EQ(written(), "[INFO] [line]\n");
  EXPECT_FALSE(StatusLine::WantedOn(fd_, "xterm"));  // a file is no terminal
}

}  // namespace
}  // namespace cdnlog::clog
