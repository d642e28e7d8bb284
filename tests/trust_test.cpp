// The binary in hostile directories and under bad timing: links planted under
// the names it writes, a second run in the same directory, names that collide
// on disk, closed standard descriptors, a file-size limit, a rerun whose files
// all fail, and a run killed in the middle of its merge. In each, nothing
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

std::vector<std::string> errorLines(const std::string& out) {
  std::vector<std::string> errors;
  for (const auto& l : LogTails(out)) {
    if (l.rfind("[ERROR]", 0) == 0) errors.push_back(l);
  }
  return errors;
}

bool hasLineStartingWith(const std::string& out, const std::string& prefix) {
  for (const auto& l : LogTails(out)) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Polls `done` every 10 ms for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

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
  server_->SetFileDelay("s_2_3.gz", 1500);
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
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(errorLines(r.out), std::vector<std::string>{c.error}) << r.out;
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
  // The second file decompresses beyond the limit; its compressed file fits.
  const std::string big = logText("big", 40000);  // about 3 MB
  const std::string bigGz = Gzip(big);
  ASSERT_LT(bigGz.size(), 1000000u);
  serve(kDay, "s_1_2.gz", Gzip(one_));
  serve(kDay, "s_2_3.gz", bigGz);
  const auto r = runUnder({"/usr/bin/prlimit", "--fsize=1000000"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(LogTails(r.out).back(), "[INFO] [Done]");
  EXPECT_TRUE(hasLineStartingWith(
      r.out, "[ERROR] [Decompress file s_2_3.gz failed: write: file too large; s_2_3.gz is kept]"))
      << r.out;
  EXPECT_TRUE(hasLineStartingWith(
      r.out, "[ERROR] [Merge of s_2_3 into s broke off: write s: file too large; s_2_3 is kept]"))
      << r.out;
  // Nothing lost: the compressed file is whole, the day file begins with the
  // first file and goes on with what fitted of the second.
  EXPECT_EQ(ReadFile(work("s_2_3.gz")), bigGz);
  const std::string day = ReadFile(work("s"));
  ASSERT_GT(day.size(), one_.size());
  EXPECT_TRUE(day.substr(0, one_.size()) == one_);
  EXPECT_TRUE(day.substr(one_.size()) == big.substr(0, day.size() - one_.size()));
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s", "s_2_3", "s_2_3.gz"}));
}

TEST_F(Trust, ARerunWhoseFilesAllFailKeepsTheGoodDayFile) {
  serveDay();
  ASSERT_EQ(run(args(kDay)).exitCode, 0);
  ASSERT_TRUE(ReadFile(work("s")) == one_ + two_);

  // The provider stopped serving the files: error pages, decompressed to
  // nothing.
  const std::string page = "<html><body>404 Not Found</body></html>";
  server_->SetFileReply("s_1_2.gz", 404, page);
  server_->SetFileReply("s_2_3.gz", 404, page);
  const auto r = run(args(kDay));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(errorLines(r.out),
            (std::vector<std::string>{"[ERROR] [gzip: invalid header]", "[ERROR] [gzip: invalid header]",
                                      "[ERROR] [No piece of this day was decompressed whole; the existing "
                                      "s is kept, and so are the pieces]"}));
  EXPECT_TRUE(ReadFile(work("s")) == one_ + two_);
  EXPECT_EQ(ListDir(work_.path()),
            (std::vector<std::string>{"s", "s_1_2", "s_1_2.gz", "s_2_3", "s_2_3.gz"}));
  EXPECT_EQ(ReadFile(work("s_1_2.gz")), page);
}

// The parent of process `pid`.
pid_t parentOf(pid_t pid) {
  // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold spaces.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// The process of the built binary whose working directory is `dir`, or 0.
pid_t cdnlogRunningIn(const std::string& dir) {
  std::error_code ec;
  const fs::path binary = fs::canonical(testing_support::CdnlogBinary(), ec);
  const fs::path cwd = fs::canonical(dir, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "exe", ec) == binary && !ec &&
        fs::read_symlink(entry.path() / "cwd", ec) == cwd && !ec) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

TEST_F(Trust, ARunKilledInItsMergeLeavesTheDayFileAsItWas) {
  if (testing_support::RunProcess({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}).exitCode != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  struct Case {
    std::string name;
    bool errorPage;               // a third file answers with an error page
    std::string syscalls;         // strace holds the run on entering the `when`-th of these
    std::string when;
    std::vector<std::string> at;  // the working directory while it is held
    std::string temp;             // what the temporary file holds then
  };
  const std::vector<Case> cases = {
      // Every piece went straight to its place in the temporary file; held
      // just before that is renamed onto the day file.
      {"decompressed into the day file", false, "rename,renameat,renameat2", "1", {".s.part", "s"},
       one_ + two_},
      // A file that is not gzip data means the pieces are merged one after
      // the other: held at the third copy, the first piece copied (its bytes,
      // then the end) and removed, the second not yet.
      {"merged piece by piece", true, "copy_file_range", "3", {".s.part", "s", "s_2_3", "s_3_4", "s_3_4.gz"},
       one_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearWork();
    serveDay();
    std::vector<std::pair<std::string, std::string>> items = {{"s_1_2.gz", logPath(kDay, "s_1_2.gz")},
                                                              {"s_2_3.gz", logPath(kDay, "s_2_3.gz")}};
    if (c.errorPage) {
      serve(kDay, "s_3_4.gz", "unused");
      server_->SetFileReply("s_3_4.gz", 404, "<html>404</html>");
      items.push_back({"s_3_4.gz", logPath(kDay, "s_3_4.gz")});
    }
    WriteFile(work("s"), "the day file of an earlier run\n");

    server_->PushApiReply(200, listing(items));
    auto run1 = std::async(std::launch::async, [&] {
      return runUnder({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=" + c.syscalls, "-e",
                       "inject=" + c.syscalls + ":delay_enter=30000000:when=" + c.when});
    });
    const bool held = eventually([&] { return ListDir(work_.path()) == c.at; });
    const pid_t pid = cdnlogRunningIn(work_.path());
    if (pid > 0) {
      const pid_t tracer = parentOf(pid);
      kill(pid, SIGKILL);
      if (tracer > 1) kill(tracer, SIGKILL);  // or it sits out the injected delay
    }
    const auto r1 = run1.get();
    ASSERT_TRUE(held) << r1.out << r1.err;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(r1.exitCode, -1);

    // The day file is untouched; every byte is on disk, in the temporary
    // file or in a piece.
    EXPECT_EQ(ReadFile(work("s")), "the day file of an earlier run\n");
    EXPECT_TRUE(ReadFile(work(".s.part")) == c.temp);
    if (c.errorPage) {
      EXPECT_TRUE(ReadFile(work("s_2_3")) == two_);
    }

    // The next run replaces the stale temporary file and the day file.
    server_->PushApiReply(200, listing(items));
    const auto r2 = run(args(kDay));
    EXPECT_EQ(r2.exitCode, 0) << r2.out;
    EXPECT_TRUE(ReadFile(work("s")) == one_ + two_);
    EXPECT_EQ(ListDir(work_.path()), c.errorPage ? (std::vector<std::string>{"s", "s_3_4.gz"})
                                                 : std::vector<std::string>{"s"});
  }
}

}  // namespace
