#include "clog/clog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::TempDir;

// A logger over a temporary file, and what it wrote.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("log");
    fd_ = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  std::string written() { return ReadFile(path_); }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(LoggerTest, LineShape) {
  cdnlog::clog::Logger logger(fd_);
  struct Case {
    std::string tag;
    std::string text;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"[INFO]", "Done", "[INFO] [Done]\n"},
      {"[ERROR]", "", "[ERROR] []\n"},
      // A value's line feed never ends the line.
      {"[INFO]", "ends in a line feed\n", "[INFO] [ends in a line feed\\n]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    logger.Output(c.tag, cdnlog::clog::detail::joinValues(c.text));
    const std::string line = written();
    ASSERT_TRUE(testing_support::HasStamp(line)) << line;
    EXPECT_EQ(line.substr(testing_support::kStampLength), c.tail);
  }
}

TEST_F(LoggerTest, StampIsLocalTime) {
  cdnlog::clog::Logger logger(fd_);
  const std::time_t before = std::time(nullptr);
  logger.Output("[INFO]", "x");
  const std::time_t after = std::time(nullptr);
  // The stamp must be one of the seconds the call spanned, in local time.
  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    allowed.insert(buf);
  }
  EXPECT_TRUE(allowed.count(written().substr(0, 19))) << written();
}

TEST(JoinValues, ValuesShareOneBracket) {
  using cdnlog::clog::detail::joinValues;
  EXPECT_EQ(joinValues(), "");
  EXPECT_EQ(joinValues(std::string()), "");
  EXPECT_EQ(joinValues("a", std::string("b")), "a b");
  EXPECT_EQ(joinValues("n", 42, int64_t{-7}, cdnlog::Error("boom")), "n 42 -7 boom");
  EXPECT_EQ(joinValues(std::string_view("tab\there")), "tab\\there");
}

TEST(JoinValues, TextFromOutsideIsShownAsValidUtf8WithoutControls) {
  using cdnlog::clog::detail::joinValues;
  struct Case {
    std::string in, out;
    bool control;  // what HasControlCharacter says
  };
  const std::vector<Case> cases = {
      // C0 and DEL.
      {"x.gz\n2015/01/01 00:00:00 [ERROR] [forged]", "x.gz\\n2015/01/01 00:00:00 [ERROR] [forged]", true},
      {"a\rb\tc", "a\\rb\\tc", true},
      {"\x1b[2Jclear", "\\x1b[2Jclear", true},
      {std::string("nul\0byte", 8), "nul\\x00byte", true},
      {"del\x7f", "del\\x7f", true},
      // C1 in UTF-8, and raw: CSI and OSC as an 8-bit terminal reads them.
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b", true},
      {"\x9b" "31mred \x9d" "0;title\x07", "\\x9b31mred \\x9d0;title\\x07", true},
      {"raw c1 \x80 and \x9f", "raw c1 \\x80 and \\x9f", true},
      // Valid UTF-8 stays: two, three and four bytes, U+00A0 (C2 A0, after
      // the C1 range), U+FFFD, U+10FFFF; a backslash is not escaped.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf a\\b",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf a\\b", false},
      // A 9B that continues a valid sequence (U+201B) is no control.
      {"\xe2\x80\x9b", "\xe2\x80\x9b", false},
      // Invalid UTF-8: every byte of the broken sequence escaped. Where one
      // of them is 80..9F, that byte alone is a raw C1 control.
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf", false},
      {"overlong \xe0\x80\xaf", "overlong \\xe0\\x80\\xaf", true},
      {"surrogate \xed\xa0\xbf", "surrogate \\xed\\xa0\\xbf", false},
      {"above \xf4\x90\x80\x80 \xf5\xbf", "above \\xf4\\x90\\x80\\x80 \\xf5\\xbf", true},
      {"truncated at the end \xe2\xb2", "truncated at the end \\xe2\\xb2", false},
      {"truncated at the end \xe2\x82", "truncated at the end \\xe2\\x82", true},
      {"cut \xe2\xb2" "A, then valid \xc3\xa9", "cut \\xe2\\xb2A, then valid \xc3\xa9", false},
      {"lone continuation \xa9", "lone continuation \\xa9", false},
      {"latin-1 caf\xe9 \xff", "latin-1 caf\\xe9 \\xff", false},
      {"lone lead \xc2", "lone lead \\xc2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(joinValues(c.in), c.out);
    EXPECT_EQ(joinValues(cdnlog::Error(c.in)), c.out);
    EXPECT_EQ(cdnlog::clog::Escaped(c.in), c.out);
    EXPECT_EQ(cdnlog::clog::HasControlCharacter(c.in), c.control);
  }
  EXPECT_EQ(joinValues('\n', "a", 1), "\\n a 1");
}

TEST_F(LoggerTest, ConcurrentLinesNeverMix) {
  cdnlog::clog::Logger logger(fd_);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Long lines make a torn write likely if the lock did not hold.
      const std::string body(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Output("[INFO]", body);
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = Lines(written());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& line : lines) {
    ASSERT_TRUE(testing_support::HasStamp(line)) << line.substr(0, 40);
    const std::string rest = line.substr(testing_support::kStampLength);
    ASSERT_EQ(rest.substr(0, 8), "[INFO] [");
    ASSERT_EQ(rest.back(), ']');
    const std::string body = rest.substr(8, rest.size() - 9);
    const int t = body[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(body, std::string(1000 + t, static_cast<char>('a' + t)));
    ++perThread[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kLines);
}

}  // namespace
