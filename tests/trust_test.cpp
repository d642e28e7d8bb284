// The binary in hostile directories and under bad timing: links planted under
// the names it writes, a second run in the same directory, names that collide
// on disk, closed standard descriptors, a file-size limit and a rerun whose
// files all fail (runs killed midway: rerun_test.cpp). In each, nothing
// outside the working directory changes and no byte the service sent is lost.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    // A piece never stands under its own name, so whatever stands there is
    // not the run's to touch: it stays, and the day never reads from it.
    const bool piece = c.under == "s_2_3";
    EXPECT_EQ(ListDir(work_.path()), piece ? (std::vector<std::string>{"s", "s_2_3"}) : std::vector<std::string>{"s"});
    if (piece) {
      EXPECT_EQ(fs::is_symlink(work(c.under)), c.kind != "hardlink");
    }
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
                "[ERROR] [Decompress file s_2_3.gz failed: write .s.part: file too large; s_2_3.gz is kept]",
                incomplete("2015-01-01 (1 of 2 files failed)")}))
      << r.out;
  // Nothing lost: the day file holds the file that fitted, and the other
  // stays whole as its download.
  EXPECT_TRUE(ReadFile(work("s")) == one_);
  EXPECT_EQ(ReadFile(work("s_2_3.gz")), bigGz);
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s", "s_2_3.gz"}));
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
  EXPECT_EQ(ListDir(work_.path()), (std::vector<std::string>{"s", "s_2_3.gz"}));
  EXPECT_EQ(ReadFile(work("s_2_3.gz")), page);
}

TEST_F(Trust, AListingReplyIsAnErrorRecordOrAListingNeverAnErrorTakenForAnEmptyDay) {
  fs::create_directories(root_.path() + "/" + kDomain + "/" + kDay);
  struct Case {
    std::string body;  // sent with 200 OK
    int exitCode;
    std::string line;  // the line the run is about
  };
  const std::vector<Case> cases = {
      // (A throttled service's record is tried again first: listing_test.cpp.)
      {R"({"Code":"InvalidAccessKeyId.Inactive","Message":"Specified access key is disabled."})", 1,
       "[ERROR] [InvalidAccessKeyId.Inactive: Specified access key is disabled.]"},
      {"{}", 0, "[INFO] [NO file need to download]"},
      {"null", 0, "[INFO] [NO file need to download]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->PushApiReply(200, c.body);
    const auto r = run(args(kDay));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    const auto lines = LogTails(r.out);
    ASSERT_EQ(lines.size(), c.exitCode == 1 ? 2u : 4u) << r.out;
    EXPECT_EQ(lines[1], c.line);
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{});
  }
}

// A server on 127.0.0.1 that answers its first request with a 200 head and
// then an endless body of JSON white space, until the client hangs up or
// 300 s have passed.
class EndlessServer {
 public:
  EndlessServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "endless server: cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  uint64_t sent() const { return sent_; }

 private:
  void serve() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    pollfd listening{fd_, POLLIN, 0};
    while (!stop_ && poll(&listening, 1, 100) == 0) {
    }
    if (stop_) return;
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    const std::string spaces(64 * 1024, ' ');
    bool ok = send(conn, start.data(), start.size(), MSG_NOSIGNAL) > 0;
    timeval tv{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (ok && !stop_ && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = send(conn, spaces.data(), spaces.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ok = n > 0;
      if (ok) sent_ += static_cast<uint64_t>(n);
    }
    close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

TEST_F(Trust, AnEndlessListingReplyIsCutAtItsLimitAndTheDayIsIncomplete) {
  EndlessServer api;
  // 256 MiB through the loop take about a second of the run's time, but many
  // more on a loaded machine or under a sanitizer: a wide bound.
  testing_support::RunOptions opts;
  opts.cwd = work_.path();
  opts.timeoutSeconds = 300;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
  const auto r = RunCdnlog({"-host", "127.0.0.1", "-port", std::to_string(api.port()), "-domain", kDomain,
                            "-date", kDay, "-id", kId, "-secret", kSecret},
                           opts);
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(errorLines(r.out),
            (std::vector<std::string>{"[ERROR] [Cannot read the listing of 2015-01-01: HTTP 200 OK: the reply is "
                                      "larger than 256 MiB; nothing of it is decoded]",
                                      incomplete("2015-01-01 (listing unreadable)")}))
      << r.out;
  EXPECT_EQ(LogTails(r.out).back(), "[INFO] [Done]");
  // It read up to the limit and then hung up: the server could not send much
  // more than the limit and the sockets' buffers.
  EXPECT_GE(api.sent(), uint64_t{256} << 20);
  EXPECT_LT(api.sent(), uint64_t{300} << 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The body held in memory is the limit at most, also while it grew (the
  // largest child this test process has waited for; the others are small).
  // Sanitizers keep freed memory aside and shadow the rest: no bound there.
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 300L * 1024) << "KiB";
#endif
}

TEST_F(Trust, RawEightBitControlsFromAServerAreEscapedInTheLog) {
  // CSI (0x9B) and OSC (0x9D) as an 8-bit terminal reads them, ESC and BEL,
  // and a byte that is no UTF-8, in a header value the error line quotes.
  RawServer files("HTTP/1.1 200 OK\r\nContent-Encoding: x\x9b" "31m\x9d" "0;t\x07\x1b[2J\xff\r\n"
                  "Content-Length: 1\r\n\r\nx");
  server_->PushApiReply(200, listing({{"s_1_2.gz", "127.0.0.1:" + std::to_string(files.port()) + "/x.gz"}}));
  const auto r = run(args(kDay));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const auto errors = errorLines(r.out);
  ASSERT_EQ(errors.size(), 2u) << r.out;
  EXPECT_TRUE(errors[0].ends_with(": unsupported Content-Encoding: x\\x9b31m\\x9d0;t\\x07\\x1b[2J\\xff]"))
      << errors[0];
  for (const char raw : {'\x9b', '\x9d', '\x07', '\x1b', '\xff'}) {
    EXPECT_EQ(r.out.find(raw), std::string::npos) << static_cast<int>(static_cast<unsigned char>(raw));
  }
}

}  // namespace
