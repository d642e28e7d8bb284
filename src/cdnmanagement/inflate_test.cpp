#include "cdnmanagement/inflate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "cdnmanagement/merge.h"
#include "platform/gzip_size.h"
#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using testing_support::FileExists;
using testing_support::Gzip;
using testing_support::ListDir;
using testing_support::Logged;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

// Lines of log text that compress about as real ones do (not to nothing),
// so that a few hundred kilobytes of gzip make the inflating follow a
// download that is still on its way.
std::string logLines(const std::string& tag, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "203.0.113." + std::to_string(rng() % 256) + " - - [01/Jan/2015:00:00:" + std::to_string(i % 60) +
         " +0000] \"GET /" + tag + "/" + std::to_string(rng()) + " HTTP/1.1\" 200 " +
         std::to_string(rng() % 100000) + "\n";
  }
  return s;
}

// Plays the fetch step's part for the files of a day: each download's file
// is written a chunk at a time, and the inflater hears of it as the fetch
// step would tell it.
class Day {
 public:
  struct File {
    std::string name;
    std::string bytes;  // the gzip data served
  };
  explicit Day(std::vector<File> files) : files_(std::move(files)) {
    for (const File& f : files_) plan_.fetches.push_back({"http://127.0.0.1/" + f.name, f.name, 0});
    plan_.listed = files_.size();
    std::string first;
    for (const File& f : files_) {
      const std::string piece = decompressedName(f.name);
      plan_.names.insert(f.name);
      plan_.names.insert(piece);
      if (first.empty() || piece < first) first = piece;
    }
    bool ok = false;
    plan_.dayFile = mergedName(first, ok);
    inflater_ = std::make_unique<Inflater>(plan_, 2);
    attempts_.resize(files_.size());
  }

  // Starts a new attempt of file `i`.
  void Begin(size_t i) {
    Attempt& a = attempts_[i];
    a = Attempt{};
    a.temp = downloadTempName(files_[i].name);
    ASSERT_EQ(platform::CreateFile(a.temp, a.file), std::nullopt);
    ASSERT_EQ(platform::IdOf(a.file.fd(), a.temp, a.id), std::nullopt);
    inflater_->Begin(i, a.temp, a.id);
  }
  // Writes the next `n` bytes of file `i` (at most what is left).
  void Feed(size_t i, size_t n) {
    Attempt& a = attempts_[i];
    const std::string& bytes = files_[i].bytes;
    n = std::min(n, bytes.size() - a.written);
    ASSERT_EQ(platform::WriteAll(a.file.fd(), bytes.data() + a.written, n, a.temp), std::nullopt);
    a.scanner.Feed(bytes.data() + a.written, n);
    a.written += n;
    inflater_->Grew(i, a.written);
  }
  bool Done(size_t i) const { return attempts_[i].written == files_[i].bytes.size(); }
  // The attempt of file `i` broke off; another follows (`again`) or not.
  void Drop(size_t i, bool again) {
    Attempt& a = attempts_[i];
    if (again) {
      inflater_->Dropped(i);
    } else {
      inflater_->Failed(i);
    }
    a.file.reset();
    platform::RemoveOwnQuietly(a.temp, a.id);
  }
  // File `i` is whole.
  void Whole(size_t i, std::optional<std::optional<uint64_t>> guess = std::nullopt) {
    Attempt& a = attempts_[i];
    a.file.reset();
    ASSERT_EQ(inflater_->Whole(i, a.written, guess ? *guess : a.scanner.Guess()), std::nullopt);
  }
  // Feeds every file in turns of `chunk` bytes, file after file, as a shared
  // link delivers them; each is whole once its last byte is in.
  void FeedAll(size_t chunk) {
    for (size_t i = 0; i < files_.size(); ++i) Begin(i);
    for (bool more = true; more;) {
      more = false;
      for (size_t i = 0; i < files_.size(); ++i) {
        if (Done(i)) continue;
        Feed(i, chunk);
        if (Done(i)) {
          Whole(i);
        } else {
          more = true;
        }
      }
    }
  }
  // The inflate step's end and the merge, with the lines of both.
  std::vector<std::string> Finish(DaysWritten& days, bool* laidOut = nullptr) {
    return Logged([&] {
      inflater_->Phase();
      DayFiles day = inflater_->Finish();
      if (laidOut) *laidOut = day.laidOut;
      mergeFiles(std::move(day), days);
    });
  }
  Inflater& inflater() { return *inflater_; }

 private:
  struct Attempt {
    std::string temp;
    platform::File file;
    platform::FileId id;
    size_t written = 0;
    platform::GzipSizeScanner scanner;
  };
  std::vector<File> files_;
  DayPlan plan_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<Attempt> attempts_;
};

class InflaterTest : public ::testing::Test {
 protected:
  InflaterTest() : cd_(dir_.path()) {}
  TempDir dir_;
  ScopedChdir cd_;
  DaysWritten days_;
};

TEST_F(InflaterTest, InflatingFollowsTheBytesIntoEachPiecesPlace) {
  // Listed out of name order, sizes from a few bytes to a few megabytes,
  // one of two members; delivered a chunk of each in turn, so that they end
  // in another order again, and the big ones are inflated while they arrive.
  const std::string a = logLines("a", 80000, 1), b = "one short line\n", c = logLines("c", 20000, 3);
  const std::string d1 = logLines("d1", 8000, 4), d2 = logLines("d2", 9000, 5);
  Day day({{"s_3_4.gz", Gzip(c)}, {"s_1_2.gz", Gzip(a)}, {"s_4_5.gz", Gzip(d1) + Gzip(d2)}, {"s_2_3.gz", Gzip(b)}});
  ASSERT_GT(Gzip(a).size(), 1024u * 1024);
  bool laidOut = false;
  day.FeedAll(64 * 1024);
  const auto lines = day.Finish(days_, &laidOut);
  EXPECT_TRUE(laidOut);  // every piece filled its place: nothing copied
  EXPECT_TRUE(ReadFile("s") == a + b + c + d1 + d2);
  EXPECT_EQ(ListDir("."), std::vector<std::string>{"s"});
  // The lines come in the order the downloads ended.
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] [Decompress file s_2_3.gz...]",
                                             "[INFO] [Decompress file s_4_5.gz...]",
                                             "[INFO] [Decompress file s_3_4.gz...]",
                                             "[INFO] [Decompress file s_1_2.gz...]",
                                             "[INFO] [merging files...]"}));
}

TEST_F(InflaterTest, WhateverHappensToOneFileTheOthersArriveWhole) {
  const std::string one = logLines("one", 20000, 11), two = logLines("two", 80000, 12);
  const std::string three = logLines("three", 300, 13);
  const std::string secret = "root's secret lines\n";
  WriteFile("secret.gz", Gzip(secret));
  struct Case {
    std::string name;
    std::string second;                          // the second file's bytes as served
    std::function<void(Day&)> deliver;           // the second file's fate
    std::string day;                             // the day file afterwards
    std::vector<std::string> errors;             // [ERROR] lines
    std::vector<std::string> files;              // the directory afterwards, "s" aside
    std::optional<bool> laidOut;                 // no copy needed; nullopt: it depends on timing
    bool beforeFirst = false;                    // delivered before the first file is whole
  };
  const std::string gz2 = Gzip(two);
  ASSERT_GT(gz2.size(), 1024u * 1024);  // half of it is followed while it arrives
  const auto half = [&](Day& d) { d.Feed(1, gz2.size() / 2); };
  const std::vector<Case> cases = {
      {"broken off, then whole on the next attempt", gz2,
       [&](Day& d) {
         half(d);
         d.Drop(1, true);
         d.Begin(1);
         d.Feed(1, gz2.size());
         d.Whole(1);
       },
       one + two + three, {}, {}, true},
      {"broken off for good after half of it was inflated", gz2,
       [&](Day& d) {
         half(d);
         d.Drop(1, false);
       },
       one + three, {}, {}, true},
      // Refused where more than that was inflated before the guess came.
      {"its size guessed too small", gz2,
       [&](Day& d) {
         d.Feed(1, gz2.size());
         d.Whole(1, std::optional<uint64_t>(two.size() / 3));
       },
       one + two + three, {}, {}, std::nullopt},
      {"its size guessed too large", gz2,
       [&](Day& d) {
         d.Feed(1, gz2.size());
         d.Whole(1, std::optional<uint64_t>(two.size() + 100));
       },
       one + two + three, {}, {}, false},
      {"its size not guessed", gz2,
       [&](Day& d) {
         d.Feed(1, gz2.size());
         d.Whole(1, std::optional<uint64_t>());
       },
       one + two + three, {}, {}, true},
      {"damaged gzip: what came before the fault stays", gz2.substr(0, gz2.size() / 2),
       [&](Day& d) {
         d.Feed(1, gz2.size());
         d.Whole(1);
       },
       "", {"[ERROR] [Decompress file s_2_3.gz failed: unexpected EOF; s_2_3.gz is kept]"}, {"s_2_3.gz"},
       std::nullopt},
      // Whole before the first file, so that it waits for its place, and
      // meanwhile another user of the directory swaps it for a link.
      {"replaced by a link to another file before it was read", gz2,
       [&](Day& d) {
         d.Feed(1, gz2.size());
         d.Whole(1);
         std::filesystem::remove("s_2_3.gz");
         std::filesystem::create_symlink(dir_.file("secret.gz"), "s_2_3.gz");
       },
       one + three, {"[ERROR] [s_2_3.gz was replaced while the run worked; nothing read from it]"},
       {"s_2_3.gz"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(".")) {
      if (f != "secret.gz") std::filesystem::remove(f);
    }
    Day day({{"s_1_2.gz", Gzip(one)}, {"s_2_3.gz", c.second}, {"s_3_4.gz", Gzip(three)}});
    for (size_t i : {0, 1, 2}) day.Begin(i);
    if (c.beforeFirst) c.deliver(day);
    day.Feed(0, 1 << 30);
    day.Whole(0);
    if (!c.beforeFirst) c.deliver(day);
    day.Feed(2, 1 << 30);
    day.Whole(2);
    bool laidOut = false;
    const auto lines = day.Finish(days_, &laidOut);
    std::vector<std::string> errors;
    for (const auto& l : lines) {
      if (l.rfind("[ERROR]", 0) == 0) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.errors);
    if (c.day.empty()) {
      // The broken piece gives what was decoded before the fault.
      const std::string got = ReadFile("s");
      ASSERT_GE(got.size(), one.size() + three.size());
      EXPECT_TRUE(got.substr(0, one.size()) == one);
      EXPECT_TRUE(got.substr(one.size(), got.size() - one.size() - three.size()) ==
                  two.substr(0, got.size() - one.size() - three.size()));
      EXPECT_TRUE(got.substr(got.size() - three.size()) == three);
    } else {
      EXPECT_TRUE(ReadFile("s") == c.day) << ReadFile("s").size() << " " << c.day.size();
    }
    if (c.laidOut) {
      EXPECT_EQ(laidOut, *c.laidOut);
    }
    std::vector<std::string> want = {"s", "secret.gz"};
    want.insert(want.end(), c.files.begin(), c.files.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListDir("."), want);
    EXPECT_EQ(ReadFile("secret.gz"), Gzip(secret));
  }
}

TEST_F(InflaterTest, ADownloadReplacesAnEarlierOneOnlyOnceItHasInflatedWhole) {
  const std::string earlier = Gzip("the earlier run's whole file\n");
  const std::string zero = "zero\n", one = "one\n";
  for (const bool valid : {true, false}) {
    SCOPED_TRACE(valid ? "valid gzip" : "an error page sent with 200");
    for (const auto& f : ListDir(".")) std::filesystem::remove(f);
    WriteFile("s_1_2.gz", earlier);
    const std::string served = valid ? Gzip(one) : "<html>Service busy</html>";
    Day day({{"s_0_1.gz", Gzip(zero)}, {"s_1_2.gz", served}});
    day.Begin(0);
    day.Begin(1);
    day.Feed(1, served.size());
    day.Whole(1);
    // It waits for its place behind s_0_1.gz, and until it has proved itself
    // it stays under its temporary name.
    EXPECT_EQ(ReadFile("s_1_2.gz"), earlier);
    EXPECT_EQ(ReadFile(downloadTempName("s_1_2.gz")), served);
    day.Feed(0, 1 << 20);
    day.Whole(0);
    const auto lines = day.Finish(days_);
    if (valid) {
      EXPECT_EQ(ReadFile("s"), zero + one);
      EXPECT_EQ(ListDir("."), std::vector<std::string>{"s"});
    } else {
      EXPECT_EQ(lines[2], "[ERROR] [Decompress file s_1_2.gz failed: gzip: invalid header; s_1_2.gz is kept]");
      EXPECT_EQ(ReadFile("s_1_2.gz"), earlier);
      EXPECT_EQ(ReadFile("s"), zero);
      EXPECT_EQ(ListDir("."), (std::vector<std::string>{"s", "s_1_2.gz"}));
    }
  }
}

// Polls `done` every millisecond for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) ::usleep(1000);
  return done();
}

TEST_F(InflaterTest, AFileWaitingForItsNextAttemptHoldsNoDecoder) {
  // A day without a layout file (its first name has no "_"), so that every
  // file is inflated as it arrives; each is cut after 600 KiB, which were
  // inflated while they arrived, then tried again. Thousands of such files
  // may wait for their retry at once: none may keep its decoder meanwhile.
  const std::string gz = Gzip(logLines("w", 60000, 21));
  ASSERT_GT(gz.size(), 700u * 1024);
  std::vector<Day::File> files;
  for (int i = 0; i < 8; ++i) files.push_back({"w" + std::to_string(i) + ".gz", gz});
  Day day(files);
  for (size_t i = 0; i < files.size(); ++i) {
    day.Begin(i);
    day.Feed(i, 600 * 1024);
    // A worker takes it up and parks it with its state until more arrives.
    ASSERT_TRUE(eventually([&] { return day.inflater().StatesHeld() == 1; })) << i;
    day.Drop(i, /*again=*/true);
    EXPECT_TRUE(eventually([&] { return day.inflater().StatesHeld() == 0; })) << i;
  }
  // The next attempts arrive whole and inflate from their start.
  for (size_t i = 0; i < files.size(); ++i) {
    day.Begin(i);
    day.Feed(i, gz.size());
    day.Whole(i);
  }
  // Each inflated whole: no decompression failed.
  for (const auto& line : day.Finish(days_)) EXPECT_EQ(line.find(" failed: "), std::string::npos) << line;
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
