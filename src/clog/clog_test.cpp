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

TEST(JoinValues, ControlCharactersFromOutsideAreEscaped) {
  using cdnlog::clog::detail::joinValues;
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"x.gz\n2015/01/01 00:00:00 [ERROR] [forged]", "x.gz\\n2015/01/01 00:00:00 [ERROR] [forged]"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b"},
      // Not control characters: UTF-8 text (é, U+00A0), a backslash, a lone high byte.
      {"caf\xc3\xa9 \xc2\xa0 a\\b \xc2", "caf\xc3\xa9 \xc2\xa0 a\\b \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinValues(c.in), c.out) << c.in;
    EXPECT_EQ(joinValues(cdnlog::Error(c.in)), c.out) << c.in;
    EXPECT_EQ(cdnlog::clog::HasControlCharacter(c.in), c.in != c.out) << c.in;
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
