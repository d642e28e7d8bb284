// The binary in hostile directories and under bad timing: links planted under
// the names it writes, a second run in the same directory, names that collide
// on disk, closed standard descriptors, a file-size limit and a rerun whose
// files all fail (runs killed midway: rerun_test.cpp). In each, nothing
// outside the working directory changes and no byte the service sent is lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "end_to_end.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

class Trust : public EndToEnd {
 protected:
  // A day of two files, "s_1_2.gz" and "s_2_3.gz", merged into "s".
  void serveDay() {
    serve(kDay, "s_1_2.gz", Gzip(one_));
    serve(kDay, "s_2_3.gz", Gzip(two_));
  }
  // Runs the binary under `prefix` (a program that then runs it), in the
  // working directory.
  ProcessResult runUnder(const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(testing_support::CdnlogBinary());
    for (const auto& a : args(kDay)) argv.push_back(a);
    testing_support::RunOptions opts;
    opts.cwd = work_.path();
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
    return testing_support::RunProcess(argv, opts);
  }
  void clearWork() {
    for (const auto& f : ListDir(work_.path())) fs::remove_all(work(f));
  }

  static constexpr char kDay[] = "2015-01-01";
  const std::string one_ = logText("one", 300);
  const std::string two_ = logText("two", 400);
};

TEST_F(Trust, LinksPlantedUnderItsNamesAreReplacedNotFollowed) {
  serveDay();
  TempDir elsewhere;
  const std::string target = elsewhere.file("target");
  const std::string absent = elsewhere.file("absent");
  struct Case {
    std::string under;  // the name in the working directory
    std::string kind;   // "symlink", "dangling" or "hardlink"
  };
  const std::vector<Case> cases = {
      {"s_1_2.gz", "symlink"}, {"s_1_2.gz", "dangling"}, {"s_1_2.gz", "hardlink"},  // a download
      {"s_2_3", "symlink"},    {"s_2_3", "dangling"},    {"s_2_3", "hardlink"},     // a piece
      {".s.part", "symlink"},  {".s.part", "dangling"},                             // the merge's file
      {"s", "dangling"},                                                            // the day file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.under + " " + c.kind);
    clearWork();
    fs::remove(absent);
    WriteFile(target, "not yours\n");
    if (c.kind == "symlink") fs::create_symlink(target, work(c.under));
    if (c.kind == "dangling") fs::create_symlink(absent, work(c.under));
    if (c.kind == "hardlink") fs::create_hard_link(target, work(c.under));

    const auto r = run(args(kDay));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
    EXPECT_TRUE(ReadFile(work("s")) == one_ + two_);
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
    EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(target), "not yours\n");
  }
}

TEST_F(Trust, ASecondRunInTheDirectoryWaitsForTheFirst) {
  serveDay();
  // Long enough for the second run, a fresh process, to reach the directory
  // while the first still holds it: under a sanitizer on a busy machine its
  // start alone has taken over 1.5 s.
  server_->SetFileDelay("s_2_3.gz", 5000);
  WriteFile(work("s"), "yesterday's run of this day\n");

  // The first run holds the directory while its second file is held back.
  auto first = std::async(std::launch::async, [&] { return run(args(kDay)); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& req : server_->requests()) {
      if (req.path.find("s_2_3.gz") != std::string::npos) return true;
    }
    return false;
  }));
  const auto second = run(args(kDay));
  const auto r1 = first.get();

  EXPECT_EQ(r1.exitCode, 0) << r1.out;
  EXPECT_EQ(second.exitCode, 0) << second.out;
  EXPECT_EQ(errorLines(r1.out), std::vector<std::string>{}) << r1.out;
  EXPECT_EQ(errorLines(second.out), std::vector<std::string>{}) << second.out;
  const auto lines = LogTails(second.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO] [Another run is working in this directory; waiting for it to finish]");
  EXPECT_EQ(lines[1], "[INFO] [Starting download log in 2015-01-01...]");
  EXPECT_EQ(LogTails(r1.out).back(), "[INFO] [Done]");
  EXPECT_EQ(lines.back(), "[INFO] [Done]");
  // The second run asked the service only once the first had finished.
  EXPECT_EQ(server_->apiRequests().size(), 2u);
  EXPECT_TRUE(ReadFile(work("s")) == one_ + two_);
  EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
}

TEST_F(Trust, ItemsWhoseNamesCollideOnDiskAreSkipped) {
  serve(kDay, "s_1_2.gz", Gzip(one_));
  serve(kDay, "zip/s_1_2.zip", Gzip(two_));
  serve(kDay, "double/s_1_2.gz.gz", Gzip(Gzip(two_)));
  serve(kDay, "nodot/s", "a plain file named like the day file\n");
  const std::string url1 = "http://" + logPath(kDay, "s_1_2.gz");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;  // LogName, LogPath
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two suffixes, one piece",
       {{"s_1_2.gz", logPath(kDay, "s_1_2.gz")}, {"s_1_2.zip", logPath(kDay, "zip/s_1_2.zip")}},
       "[ERROR] [Skipped download of http://" + logPath(kDay, "zip/s_1_2.zip") +
           ": another file of this day also writes s_1_2]"},
      {"a download that is another's piece",
       {{"s_1_2.gz.gz", logPath(kDay, "double/s_1_2.gz.gz")}, {"s_1_2.gz", logPath(kDay, "s_1_2.gz")}},
       "[ERROR] [Skipped download of " + url1 + ": another file of this day also writes s_1_2.gz]"},
      {"a NUL byte in the name",
       {{"s_1_2.gz", logPath(kDay, "s_1_2.gz")}, {"s_1_2.gz\\u0000.x.gz", logPath(kDay, "zip/s_1_2.zip")}},
       "[ERROR] [Skipped download of http://" + logPath(kDay, "zip/s_1_2.zip") +
           ": its name holds a NUL byte]"},
      {"a name without a dot that is the day file",
       {{"s", logPath(kDay, "nodot/s")}, {"s_1_2.gz", logPath(kDay, "s_1_2.gz")}},
       "[ERROR] [Skipped download of http://" + logPath(kDay, "nodot/s") +
           ": s is reserved for this day's merged file]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearWork();
    server_->PushApiReply(200, listing(c.items));
    const auto r = run(args(kDay));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    EXPECT_EQ(errorLines(r.out),
              (std::vector<std::string>{c.error, incomplete("2015-01-01 (1 of 2 files failed)")}))
        << r.out;
    // The item kept is whole in the day file (the doubly compressed one
    // decompresses once); nothing else was written.
    const std::string want = c.name == "a download that is another's piece" ? Gzip(two_) : one_;
    EXPECT_TRUE(ReadFile(work("s")) == want);
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
  }
}

TEST_F(Trust, ClosedStandardDescriptorsNeverReceiveLogLines) {
  // Enough files that, were descriptor 1 free, one of them or a socket
  // would take it.
  std::string want;
  for (int i = 0; i < 8; ++i) {
    const std::string text = logText("f" + std::to_string(i), 50);
    serve(kDay, "s_" + std::to_string(i) + "_x.gz", Gzip(text));
    want += text;
  }
  for (const std::string closing : {">&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    clearWork();
    const auto r = runUnder({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + closing});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ReadFile(work("s")) == want);
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
  }
}

TEST_F(Trust, AFileSizeLimitIsALoggedWriteFailure) {
  // The second file decompresses beyond the limit; its compressed file fits,
  // the day does not.
  const std::string big = logText("big", 40000);  // about 3 MB
  const std::string bigGz = Gzip(big);
  ASSERT_LT(bigGz.size(), 1000000u);
  serve(kDay, "s_1_2.gz", Gzip(one_));
  serve(kDay, "s_2_3.gz", bigGz);
  const auto r = runUnder({"/usr/bin/prlimit", "--fsize=1000000"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_EQ(LogTails(r.out).back(), "[INFO] [Done]");
  EXPECT_EQ(errorLines(r.out),
            (std::vector<std::string>{
                "[ERROR] [Decompress file s_2_3.gz failed: write s_2_3: file too large; s_2_3.gz is kept]",
                "[ERROR] [write .s.part: file too large; nothing is written under s, and the downloaded "
                "files are kept]",
                incomplete("2015-01-01 (2 of 2 files failed)")}))
      << r.out;
  // Nothing lost: both compressed files are whole; the piece holds what
  // fitted, and no day file stands short.
  EXPECT_EQ(ReadFile(work("s_1_2.gz")), Gzip(one_));
  EXPECT_EQ(ReadFile(work("s_2_3.gz")), bigGz);
  const std::string piece = ReadFile(work("s_2_3"));
  EXPECT_TRUE(piece == big.substr(0, piece.size()));
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s_1_2.gz", "s_2_3", "s_2_3.gz"}));
}

TEST_F(Trust, ARerunWhoseFilesAllFailKeepsTheGoodDayFile) {
  serveDay();
  ASSERT_EQ(run(args(kDay)).exitCode, 0);
  ASSERT_TRUE(ReadFile(work("s")) == one_ + two_);

  // The provider stopped serving the files: error pages, which are no
  // downloads.
  const std::string page = "<html><body>404 Not Found</body></html>";
  server_->SetFileReply("s_1_2.gz", 404, page);
  server_->SetFileReply("s_2_3.gz", 200, page);  // an error page that claims success
  const auto r = run(args(kDay));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(errorLines(r.out),
            (std::vector<std::string>{
                "[ERROR] [Download of s_1_2.gz from http://" + logPath(kDay, "s_1_2.gz") +
                    " failed: the server answered 404 Not Found; nothing is written under s_1_2.gz]",
                "[ERROR] [Decompress file s_2_3.gz failed: gzip: invalid header; s_2_3.gz is kept]",
                "[ERROR] [Kept s as it was: 2 of the 2 files this day lists did not reach the new day file "
                "whole; the downloaded files are kept beside it]",
                incomplete("2015-01-01 (2 of 2 files failed)")}));
  EXPECT_TRUE(ReadFile(work("s")) == one_ + two_);
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s", "s_2_3", "s_2_3.gz"}));
  EXPECT_EQ(ReadFile(work("s_2_3.gz")), page);
}

}  // namespace
