// Proven bytes only: the binary against a directory that another user
// writes in, a proxy that answers errors with 200, a body without end, and
// listings whose names are the names of files the run never wrote. Each time
// the day file holds only what the service sent whole, and the run removes
// or replaces only files it wrote itself.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "end_to_end.h"

namespace {

using namespace e2e;
using testing_support::RawReply;
namespace fs = std::filesystem;

class Proof : public EndToEnd {
 protected:
  static constexpr char kDay[] = "2015-01-01";
  const std::string one_ = logText("one", 300);
  const std::string two_ = logText("two", 400);
};

TEST_F(Proof, ADownloadSwappedForALinkIsNeverRead) {
  // A root-only gzip file elsewhere, which the link points at.
  TempDir elsewhere;
  const std::string secret = elsewhere.file("secret.gz");
  WriteFile(secret, Gzip("root's own lines\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  // The working directory is open to everyone, as a careless setup leaves it.
  ASSERT_EQ(chmod(work_.path().c_str(), 0777), 0);

  // s_1_2.gz arrives first and waits for its place in the day behind s_0_1.gz,
  // which is held back; meanwhile another user swaps it for a link.
  serve(kDay, "s_0_1.gz", Gzip(one_));
  serve(kDay, "s_1_2.gz", Gzip(two_));
  server_->SetFileDelay("s_0_1.gz", 1500);
  auto r = std::async(std::launch::async, [&] { return run(args(kDay)); });
  ASSERT_TRUE(eventually([&] { return testing_support::FileExists(work("s_1_2.gz")); }));
  std::vector<std::string> swap = {"/bin/ln", "-sf", secret, work("s_1_2.gz")};
  if (geteuid() == 0) {
    // As another user, where the tests run as root.
    swap.insert(swap.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto swapped = testing_support::RunProcess(swap);
  ASSERT_EQ(swapped.exitCode, 0) << swapped.err;
  const auto result = r.get();

  EXPECT_EQ(result.exitCode, 3) << result.out;
  EXPECT_EQ(errorLines(result.out),
            (std::vector<std::string>{"[ERROR] [s_1_2.gz was replaced while the run worked; nothing read from it]",
                                      incomplete("2015-01-01 (1 of 2 files failed)")}))
      << result.out;
  EXPECT_TRUE(ReadFile(work("s")) == one_);
  // The link is not the run's: it stays, and so does what it points at.
  EXPECT_TRUE(fs::is_symlink(work("s_1_2.gz")));
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s", "s_1_2.gz"}));
  EXPECT_EQ(ReadFile(secret), Gzip("root's own lines\n"));
}

TEST_F(Proof, AnErrorPageSentWith200NeverReplacesAWholeDownload) {
  // An earlier run kept s_2_3.gz, whole, beside a day file it did not replace.
  const std::string earlier = Gzip(two_);
  const std::string dayFile = "an earlier, longer day file\n" + std::string(30000, 'x') + "\n";
  WriteFile(work("s_2_3.gz"), earlier);
  WriteFile(work("s"), dayFile);
  serve(kDay, "s_1_2.gz", Gzip(one_));
  serve(kDay, "s_2_3.gz", Gzip(two_));
  server_->SetFileReply("s_2_3.gz", 200, "<html><body>Proxy error: upstream busy</body></html>");

  const auto r = run(args(kDay));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const auto errors = errorLines(r.out);
  ASSERT_GE(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0], "[ERROR] [Decompress file s_2_3.gz failed: gzip: invalid header; s_2_3.gz is kept]");
  // What the line says kept is the earlier, whole file.
  EXPECT_TRUE(ReadFile(work("s_2_3.gz")) == earlier);
  EXPECT_TRUE(ReadFile(work("s")) == dayFile);
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s", "s_1_2.gz", "s_2_3.gz"}));
}

TEST_F(Proof, ABodyWithoutEndLeavesNothingAndTheRerunHasRoom) {
  TempDir mnt;
  if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};

  // A chunked body far larger than the file system, of a file whose size
  // the listing does not give (a size would bound it): it ends only when
  // the disk is full.
  std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'j');
  for (int i = 0; i < 40; ++i) endless += "100000\r\n" + chunk + "\r\n";
  endless += "0\r\n\r\n";
  RawServer junk(endless);
  serve(kDay, "s_2_3.gz", Gzip(two_));
  server_->PushApiReply(200, listing({{"s_1_2.gz", junk.url("/s_1_2.gz").substr(7)},
                                      {"s_2_3.gz", logPath(kDay, "s_2_3.gz")}},
                                     /*logSize=*/0));
  testing_support::RunOptions opts;
  opts.cwd = mnt.path();
  for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
  const auto r1 = RunCdnlog(args(kDay), opts);
  EXPECT_EQ(r1.exitCode, 3) << r1.out;
  EXPECT_NE(r1.out.find("[ERROR] [Download of s_1_2.gz from " + junk.url("/s_1_2.gz") +
                        " broke off: write .s_1_2.gz.part: no space left on device; nothing is written "
                        "under s_1_2.gz]"),
            std::string::npos)
      << r1.out;
  // The junk is gone, and its room with it.
  for (const auto& name : ListDir(mnt.path())) EXPECT_NE(name.rfind("s_1_2", 0), 0u) << name;
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(mnt.path().c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_bavail * vfs.f_frsize, 15u << 20);

  // The next run, against a healthy server, has the room it needs.
  serve(kDay, "s_1_2.gz", Gzip(one_));
  const auto r2 = RunCdnlog(args(kDay), opts);
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
  EXPECT_TRUE(ReadFile(mnt.file("s")) == one_ + two_);
  EXPECT_EQ(ListDir(mnt.path()), std::vector<std::string>{"s"});
}

TEST_F(Proof, AListingNameNeverRemovesAFileTheRunDidNotWrite) {
  // Run 1 leaves the whole day file of 2015-01-02.
  const std::string day2 = logText("second day", 200);
  serve("2015-01-02", "d.com_2015_01_02_0000_0100.gz", Gzip(day2));
  ASSERT_EQ(run(args("2015-01-02")).exitCode, 0);
  ASSERT_TRUE(ReadFile(work("d.com_2015_01_02")) == day2);
  // The operator's log of the tool, as the cron example writes it.
  const std::string operatorLog = logText("operator", 400);
  WriteFile(work("cdnlog.out"), operatorLog);

  // Run 2 lists a file whose decompressed name is that day file: its
  // content goes where the day's pieces go, into its own day file.
  const std::string day1 = logText("first day", 200);
  serve("2015-01-01", "d.com_2015_01_01_0000_0100.gz", Gzip(day1));
  serve("2015-01-01", "d.com_2015_01_02.gz", Gzip("x\n"));
  const auto r2 = run(args("2015-01-01"));
  EXPECT_EQ(r2.exitCode, 0) << r2.out;
  EXPECT_TRUE(ReadFile(work("d.com_2015_01_01")) == day1 + "x\n");
  EXPECT_TRUE(ReadFile(work("d.com_2015_01_02")) == day2);
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"cdnlog.out", "d.com_2015_01_01", "d.com_2015_01_02"}));

  // Run 3 lists one whose decompressed name is the operator's log: it
  // names no day file, so nothing is merged, and the log stays.
  serve("2015-01-03", "cdnlog.out.gz", Gzip("z\n"));
  serve("2015-01-03", "d.com_2015_01_03_0000_0100.gz", Gzip("y\n"));
  const auto r3 = run(args("2015-01-03"));
  EXPECT_EQ(r3.exitCode, 3) << r3.out;
  EXPECT_EQ(errorLines(r3.out),
            (std::vector<std::string>{"[ERROR] [Cannot merge: cdnlog.out has no \"_\" to derive the day file's "
                                      "name from; the downloaded files are kept]",
                                      incomplete("2015-01-03 (2 of 2 files failed)")}));
  EXPECT_TRUE(ReadFile(work("cdnlog.out")) == operatorLog);
  EXPECT_EQ(ListDir(work_.path()),
            (std::vector<std::string>{"cdnlog.out", "cdnlog.out.gz", "d.com_2015_01_01", "d.com_2015_01_02",
                                      "d.com_2015_01_03_0000_0100.gz"}));
}

TEST_F(Proof, ABodyIsWholeOnlyWhenItsFramingProvesIt) {
  // A file of two gzip members: a connection closed right after the first
  // leaves a body that inflates cleanly, half of the file.
  const std::string first = logText("first member", 40), second = logText("second member", 40);
  const std::string file = Gzip(first) + Gzip(second);
  const size_t boundary = Gzip(first).size();
  const auto head = [](const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; };
  const auto chunked = [](const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size) + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string reply;   // the bytes the server sends, then it closes
    int64_t logSize;     // the listing's LogSize
    bool whole;
    std::string error;   // the file's [ERROR] line after "... from URL " ("": refused at its head)
  };
  const std::vector<Case> cases = {
      {"closed after the first member, no length", head("") + file.substr(0, boundary),
       static_cast<int64_t>(file.size()), false,
       "broke off: the connection closed after " + std::to_string(boundary) +
           " bytes of a body of unknown length, not the " + std::to_string(file.size()) +
           " bytes the listing gives; nothing is written under x_1_2.gz"},
      {"closed at the end, no length, the listing's size", head("") + file, static_cast<int64_t>(file.size()),
       true, ""},
      {"closed at the end, no length, no size listed", head("") + file, 0, false,
       "broke off: the connection closed after " + std::to_string(file.size()) +
           " bytes of a body of unknown length, and no size from the listing proves it whole; nothing is "
           "written under x_1_2.gz"},
      {"chunked whole", head("Transfer-Encoding: chunked\r\n") + chunked(file), 0, true, ""},
      {"gzip transfer coding", head("Transfer-Encoding: gzip, chunked\r\n") + chunked(Gzip(file)),
       static_cast<int64_t>(file.size()), false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(work_.path())) fs::remove_all(work(f));
    RawServer server(c.reply);
    const std::string url = server.url("/x_1_2.gz");
    server_->PushApiReply(200, R"({"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[{"LogName":"x_1_2.gz","LogPath":")" +
                                   url.substr(7) + R"(","LogSize":)" + std::to_string(c.logSize) +
                                   R"(,"StartTime":"s","EndTime":"e"}]},"DomainName":"d"},"RequestId":"r"})");
    const auto r = run(args(kDay));
    if (c.whole) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(ReadFile(work("x")) == first + second);
      EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"x"});
      continue;
    }
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const auto errors = errorLines(r.out);
    ASSERT_EQ(errors.size(), 2u) << r.out;
    // A reply refused at its head is no download at all; one that broke
    // off says so.
    EXPECT_EQ(errors[0], c.error.empty() ? "[ERROR] [Occured error when download x_1_2.gz from " + url +
                                               ": unsupported Transfer-Encoding: gzip, chunked]"
                                         : "[ERROR] [Download of x_1_2.gz from " + url + " " + c.error + "]");
    // Nothing of it is taken: no day file, no download.
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{});
  }
}

TEST_F(Proof, ANameAtTheLengthLimitIsFetchedWhole) {
  // 252 bytes: its temporary name ".NAME.part" would not be a valid name.
  const std::string name = "s_" + std::string(245, 'a') + "_2.gz";
  ASSERT_EQ(name.size(), 252u);
  serve(kDay, name, Gzip(one_));
  serve(kDay, "s_1_2.gz", Gzip(two_));
  const auto r = run(args(kDay));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(ReadFile(work("s")) == two_ + one_);
  EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
}

TEST_F(Proof, AGzipFaultMetWhileAnAttemptArrivesJudgesThatAttemptOnly) {
  // s_1_2.gz comes from a server of its own. Each faulty attempt announces
  // the whole file, sends a whole first member and then bytes that are no
  // gzip, lingers, and is cut: inflating meets the fault while the attempt
  // still arrives. The attempts after the faulty ones are whole.
  const std::string text = noisyLogText(100000, 1);
  const std::string gz = Gzip(text);
  const std::string firstMember = logText("the cut body's first member", 8000);
  std::string cut = Gzip(firstMember);
  cut += std::string(600 * 1024, 'x');
  ASSERT_GT(gz.size(), cut.size() + 100 * 1024);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n";
  serve(kDay, "s_2_3.gz", Gzip(two_));

  struct Case {
    std::string name;
    int faulty;  // attempts cut after the fault
    int exit;
    std::string day;
  };
  const std::vector<Case> cases = {
      {"the next attempt is whole", 1, 0, text + two_},
      {"every attempt is cut", 4, 3, two_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(work_.path())) fs::remove_all(work(f));
    std::atomic<int> asked{0};
    RawServer files([&](const std::string&) {
      if (++asked > c.faulty) return RawReply{head + gz};
      return RawReply{.bytes = head + cut, .trickle = std::chrono::milliseconds(100),
                      .trickleFrom = head.size() + cut.size() - 15};
    });
    const std::string path = "127.0.0.1:" + std::to_string(files.port()) + "/s_1_2.gz";
    // The listing gives each file's size, as the service does.
    std::string reply = listing({{"s_1_2.gz", path}, {"s_2_3.gz", logPath(kDay, "s_2_3.gz")}});
    for (const size_t size : {gz.size(), Gzip(two_).size()}) {
      const size_t at = reply.find("\"LogSize\":1,");
      reply.replace(at, 12, "\"LogSize\":" + std::to_string(size) + ",");
    }
    server_->PushApiReply(200, reply);
    const auto r = run(args(kDay));
    EXPECT_EQ(r.exitCode, c.exit) << r.out;
    EXPECT_EQ(asked, std::min(c.faulty + 1, 4));
    // Nothing of a cut body reaches the day file, and no line blames the
    // file for a fault of an attempt that was cut.
    EXPECT_TRUE(ReadFile(work("s")) == c.day) << ReadFile(work("s")).size();
    EXPECT_EQ(r.out.find("Decompress file s_1_2.gz failed"), std::string::npos) << r.out;
    const auto errors = errorLines(r.out);
    if (c.exit == 0) {
      EXPECT_EQ(errors, std::vector<std::string>{}) << r.out;
      EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
    } else {
      ASSERT_EQ(errors.size(), 2u) << r.out;
      EXPECT_TRUE(errors[0].starts_with("[ERROR] [Download of s_1_2.gz from http://" + path + " broke off: "))
          << errors[0];
      EXPECT_EQ(errors[1], incomplete("2015-01-01 (1 of 2 files failed)"));
      EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
    }
  }
}

TEST_F(Proof, TheLogKeepsItsPhasesWhileInflatingFollowsTheBytes) {
  // A damaged file that arrives at once (and fails to inflate while the
  // others still download), a slow one, one that fails late after the others
  // were inflated, and a big one.
  const std::string big = logText("big", 60000);
  const std::string damaged = Gzip(logText("damaged", 300));
  serve(kDay, "s_1_2.gz", damaged.substr(0, damaged.size() / 2));
  serve(kDay, "s_2_3.gz", Gzip(one_));
  server_->SetFileDelay("s_2_3.gz", 1200);
  serve(kDay, "s_3_4.gz", Gzip(two_));
  server_->SetFileDelay("s_3_4.gz", 1500);
  server_->SetFileReply("s_3_4.gz", 404, "<html>gone</html>");
  serve(kDay, "s_4_5.gz", Gzip(big));

  const auto r = run(args(kDay), {}, /*sampleThreads=*/true);
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const auto lines = LogTails(r.out);
  const auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    ADD_FAILURE() << "no line " << prefix << "\n" << r.out;
    return lines.size();
  };
  const size_t firstDecompress = at("[INFO] [Decompress file ");
  EXPECT_LT(at("[ERROR] [Download of s_3_4.gz from "), firstDecompress) << r.out;
  EXPECT_LT(at("[INFO] [Downloading file s_4_5.gz...]"), firstDecompress);
  const size_t damagedLine = at("[INFO] [Decompress file s_1_2.gz...]");
  const size_t damagedFailure = at("[ERROR] [Decompress file s_1_2.gz failed: unexpected EOF; s_1_2.gz is kept]");
  const size_t merging = at("[INFO] [merging files...]");
  EXPECT_LT(damagedLine, damagedFailure);
  EXPECT_LT(damagedFailure, merging);
  EXPECT_LT(at("[INFO] [Decompress file s_4_5.gz...]"), merging);
  // Every Decompress line stands before the first failure of the phase.
  for (size_t i = firstDecompress; i < damagedFailure; ++i) {
    EXPECT_EQ(lines[i].rfind("[INFO] [Decompress file ", 0), 0u) << lines[i];
  }
  const std::string day = ReadFile(work("s"));
  EXPECT_TRUE(day.ends_with(one_ + big));
  // The loop, the workers (one per core) and a lookup's thread at most.
  EXPECT_LE(r.mostThreads, static_cast<int>(std::thread::hardware_concurrency()) + 2);
}

}  // namespace
