// The built cdnlog binary against the local fake service, each test in a
// fresh working directory: what it prints, what it leaves on disk, what it
// sent, and its exit status.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "end_to_end.h"

namespace {

using namespace e2e;

TEST_F(EndToEnd, TwoDaysMergedInNameOrderWhateverOrderDownloadsFinish) {
  const std::vector<std::string> days = {"2015-01-01", "2015-01-02"};
  std::map<std::string, std::string> want;
  for (const auto& day : days) {
    const std::string d = day.substr(0, 4) + "_" + day.substr(5, 2) + "_" + day.substr(8, 2);
    std::string merged;
    for (int h = 0; h < 3; ++h) {
      const std::string name = std::string(kDomain) + "_" + d + "_0" + std::to_string(h) + "00_0" +
                               std::to_string(h + 1) + "00.gz";
      const std::string text = logText(day + "-" + std::to_string(h), 2000 + h);
      serve(day, name, Gzip(text));
      merged += text;
      // The first file of the day finishes last.
      server_->SetFileDelay(name, (2 - h) * 300);
    }
    want[std::string(kDomain) + "_" + d] = merged;
  }

  const auto r = run(args("2015-01-01 2015-01-02"));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(ListDir(work_.path()),
            (std::vector<std::string>{"www.example.com_2015_01_01", "www.example.com_2015_01_02"}));
  for (const auto& [name, content] : want) EXPECT_EQ(ReadFile(work(name)), content) << name;

  // The lines of each day, in order: the downloads in listing order, the
  // decompressions in the order the downloads ended (the first file last).
  const auto lines = LogTails(r.out);
  size_t i = 0;
  for (const auto& day : days) {
    const std::string d = day.substr(0, 4) + "_" + day.substr(5, 2) + "_" + day.substr(8, 2);
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i++], "[INFO] [Starting download log in " + day + "...]");
    for (const std::string phase : {"Downloading file ", "Decompress file "}) {
      std::vector<std::string> got(lines.begin() + i, lines.begin() + std::min(i + 3, lines.size()));
      std::vector<std::string> expect;
      for (int k = 0; k < 3; ++k) {
        const int h = phase == "Downloading file " ? k : 2 - k;
        expect.push_back("[INFO] [" + phase + kDomain + "_" + d + "_0" + std::to_string(h) + "00_0" +
                         std::to_string(h + 1) + "00.gz...]");
      }
      EXPECT_EQ(got, expect);
      i += 3;
    }
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i++], "[INFO] [merging files...]");
    EXPECT_EQ(lines[i++], "[INFO] [Download log in " + day + " finished]");
  }
  ASSERT_EQ(i + 1, lines.size()) << r.out;
  EXPECT_EQ(lines[i], "[INFO] [Done]");

  // One signed call per day, each with its own day and a fresh nonce.
  const auto calls = server_->apiRequests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].param("LogDay"), days[0]);
  EXPECT_EQ(calls[1].param("LogDay"), days[1]);
  EXPECT_EQ(calls[0].verdict, "");
  EXPECT_EQ(calls[1].verdict, "");
  EXPECT_NE(calls[0].param("SignatureNonce"), calls[1].param("SignatureNonce"));
}

TEST_F(EndToEnd, DayFileReplacesFileOrSymlinkWithFreshFile) {
  serve("d1", "s_1_2.gz", Gzip("one\n"));
  serve("d2", "s_2_3.gz", Gzip("two\n"));
  WriteFile(work("s"), "old\n");  // a longer day file would be kept
  const auto r1 = run(args("d1"));
  ASSERT_EQ(r1.exitCode, 0) << r1.out;
  EXPECT_EQ(ReadFile(work("s")), "one\n");

  TempDir elsewhere;
  WriteFile(elsewhere.file("target"), "keep me\n");
  std::filesystem::remove(work("s"));
  std::filesystem::create_symlink(elsewhere.file("target"), work("s"));
  const mode_t old = umask(022);
  const auto r2 = run(args("d2"));
  umask(old);
  ASSERT_EQ(r2.exitCode, 0) << r2.out;
  struct stat st;
  ASSERT_EQ(lstat(work("s").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(work("s")), "two\n");
  EXPECT_EQ(ReadFile(elsewhere.file("target")), "keep me\n");
}

TEST_F(EndToEnd, FileLevelOutcomes) {
  // Each file of one day meets a different fate; the day still finishes.
  const std::string day = "2015-01-01";
  serve(day, "dir/sub/a_x_1_1.gz", Gzip("nested\n"));                  // saved as its last component
  serve(day, "a_x_2_1.gz", Gzip("member one\n") + Gzip("member two\n"));  // multi-member
  serve(day, "a_x_3_1.gz", Gzip("not used\n"));
  server_->SetFileReply("a_x_3_1.gz", 404, "<html><body>Not Found</body></html>");  // no download
  serve(day, "a_x_4_1.gz", Gzip("not used\n"));
  server_->SetFileReply("a_x_4_1.gz", 200, "");                         // empty body
  serve(day, "a_x_5_1.gz", Gzip("sent encoded\n"));
  server_->SetFileGzipEncoding("a_x_5_1.gz", true);                     // arrives decoded
  const std::string corrupt = Gzip(logText("c", 500));
  serve(day, "a_x_6_1.gz", corrupt.substr(0, corrupt.size() / 2));      // truncated gzip
  const std::string big = Gzip(logText("b", 20000));
  serve(day, "a_x_7_1.gz", big);
  server_->SetFileDropAfter("a_x_7_1.gz", big.size() / 3);              // connection lost

  const auto r = run(args(day));
  // Five of the seven files did not reach the day file whole.
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const auto lines = LogTails(r.out);
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("[ERROR] [Download of a_x_3_1.gz from http://" + logPath(day, "a_x_3_1.gz") +
                  " failed: the server answered 404 Not Found; nothing is written under a_x_3_1.gz]"))
      << r.out;
  EXPECT_TRUE(has("[ERROR] [Decompress file a_x_5_1.gz failed: gzip: invalid header; a_x_5_1.gz is kept]"))
      << r.out;
  EXPECT_TRUE(has("[ERROR] [Decompress file a_x_4_1.gz failed: EOF; a_x_4_1.gz is kept]")) << r.out;
  EXPECT_TRUE(has("[ERROR] [Decompress file a_x_6_1.gz failed: unexpected EOF; a_x_6_1.gz is kept]"))
      << r.out;
  bool brokeOff = false;
  for (const auto& l : lines) {
    brokeOff |= l.rfind("[ERROR] [Download of a_x_7_1.gz from http://" + logPath(day, "a_x_7_1.gz") +
                            " broke off: ",
                        0) == 0;
  }
  EXPECT_TRUE(brokeOff) << r.out;
  // The connection lost on every attempt: tried four times in all.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    bool retried = false;
    for (const auto& l : lines) {
      retried |= l.rfind("[INFO] [Retrying download of a_x_7_1.gz (attempt " + std::to_string(attempt) +
                             " of 4): ",
                         0) == 0;
    }
    EXPECT_TRUE(retried) << attempt << r.out;
  }
  EXPECT_EQ(lines.back(), "[INFO] [Done]");
  EXPECT_TRUE(has("[INFO] [Download log in 2015-01-01 finished]"));
  EXPECT_TRUE(has(incomplete("2015-01-01 (5 of 7 files failed)"))) << r.out;

  // The day file: every piece that could be opened, in name order; the
  // truncated file gives what was decoded before the fault.
  const std::string partial = ReadFile(work("a_x"));
  const std::string head = "nested\nmember one\nmember two\n";
  ASSERT_EQ(partial.compare(0, head.size(), head), 0) << partial.substr(0, 200);
  EXPECT_LE(partial.size(), head.size() + logText("c", 500).size());

  // What stays: the not-gzip bodies under their names and the truncated
  // gzip, which arrived whole; not the download that broke off (nothing of
  // it is kept), and not the downloads the day file holds whole.
  EXPECT_EQ(ListDir(work_.path()),
            (std::vector<std::string>{"a_x", "a_x_4_1.gz", "a_x_5_1.gz", "a_x_6_1.gz"}));
  EXPECT_EQ(ReadFile(work("a_x_4_1.gz")), "");
  EXPECT_EQ(ReadFile(work("a_x_5_1.gz")), "sent encoded\n");
  EXPECT_EQ(ReadFile(work("a_x_6_1.gz")), corrupt.substr(0, corrupt.size() / 2));
}

TEST_F(EndToEnd, OddListings) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;  // LogName, LogPath
    std::vector<std::string> errors;                          // [ERROR] lines, in order
    std::vector<std::string> files;                           // left in the working directory
    std::string merged;                                       // content of the day file "p_q"
  };
  const std::string day = "2015-01-01";
  serve(day, "p_q_1_2.gz", Gzip("first\n"));
  serve(day, "p_q_2_3.gz", Gzip("second\n"));
  serve(day, "nodot", Gzip("kept\n"));
  const std::string closed = "127.0.0.1:1/p_q_3_4.gz";  // nothing listens on port 1
  const std::string refused = "[ERROR] [Occured error when download p_q_3_4.gz from http://" + closed +
                              ": Failed to connect to 127.0.0.1 port 1 after T ms: Couldn't connect to "
                              "server (Connection refused)]";
  const std::vector<Case> cases = {
      {"one download of three fails",
       {{"p_q_1_2.gz", logPath(day, "p_q_1_2.gz")},
        {"p_q_3_4.gz", closed},
        {"p_q_2_3.gz", logPath(day, "p_q_2_3.gz")}},
       {refused, incomplete(day + " (1 of 3 files failed)")},
       {"p_q"},
       "first\nsecond\n"},
      {"two items with one local name",
       {{"a/p_q_1_2.gz", logPath(day, "p_q_1_2.gz")}, {"b/p_q_1_2.gz", logPath(day, "p_q_2_3.gz")}},
       {"[ERROR] [Skipped download of http://" + logPath(day, "p_q_2_3.gz") +
            ": another file of this day is also saved as p_q_1_2.gz]",
        incomplete(day + " (1 of 2 files failed)")},
       {"p_q"},
       "first\n"},
      {"a name without a dot",
       {{"nodot", logPath(day, "nodot")}, {"p_q_1_2.gz", logPath(day, "p_q_1_2.gz")}},
       {"[ERROR] [Cannot decompress nodot: its name has no \".\" to cut the compressed suffix from; "
        "the file is kept]",
        incomplete(day + " (1 of 2 files failed)")},
       {"nodot", "p_q"},
       "first\n"},
      {"every download fails", {{"p_q_3_4.gz", closed}}, {refused, incomplete(day + " (1 of 1 files failed)")},
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(work_.path())) std::filesystem::remove(work(f));
    server_->PushApiReply(200, listing(c.items));
    const auto r = run(args(day));
    EXPECT_EQ(r.exitCode, 3) << r.out;
    std::vector<std::string> errors;
    for (const auto& l : errorLines(r.out)) errors.push_back(withoutTimes(l));
    EXPECT_EQ(errors, c.errors) << r.out;
    EXPECT_EQ(ListDir(work_.path()), c.files);
    if (!c.merged.empty()) {
      EXPECT_EQ(ReadFile(work("p_q")), c.merged);
    }
    EXPECT_EQ(LogTails(r.out).back(), "[INFO] [Done]");
  }
}

TEST_F(EndToEnd, EmptyListAndUndecodableReplyLetTheRunGoOnAndEndWithStatus3) {
  std::filesystem::create_directories(root_.path() + "/" + kDomain + "/2015-01-02");
  server_->PushApiReply(200, "<html>maintenance</html>", "text/html");  // first day
  server_->PushApiReply(404, "<html>not here</html>", "text/html");     // second day
  const auto r = run(args("2015-01-01 2015-01-03 2015-01-02"));
  // A day whose listing cannot be read is wholly missing: the run exits 3,
  // and the summary names those days; the empty day is no failure.
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LogTails(r.out),
            (std::vector<std::string>{
                "[INFO] [Starting download log in 2015-01-01...]",
                "[ERROR] [Cannot read the listing of 2015-01-01: HTTP 200 OK: invalid character '<' "
                "looking for beginning of value]",
                "[INFO] [Starting download log in 2015-01-03...]",
                // One line, with the day and the status, also for an error status.
                "[ERROR] [Cannot read the listing of 2015-01-03: HTTP 404 Not Found: invalid "
                "character '<' looking for beginning of value]",
                "[INFO] [Starting download log in 2015-01-02...]",
                "[INFO] [NO file need to download]",
                "[INFO] [Download log in 2015-01-02 finished]",
                "[ERROR] [Some days are incomplete: 2015-01-01 (listing unreadable), 2015-01-03 (listing "
                "unreadable)]",
                "[INFO] [Done]",
            }))
      << r.out;
}

TEST_F(EndToEnd, ErrorReplyEndsTheRun) {
  serve("2015-01-01", "s_1_2.gz", Gzip("x\n"));
  struct Case {
    std::string name;
    std::string secret;
    std::string pushed;  // a forced error body, or "" for the service's own refusal
    std::string line;
  };
  const std::vector<Case> cases = {
      {"wrong secret", "not-the-secret", "",
       "[ERROR] [SignatureDoesNotMatch: "},
      {"error reply with empty message", kSecret,
       R"({"RequestId":"r","HostId":"h","Code":"Forbidden","Message":""})",
       "[ERROR] [Forbidden: ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.pushed.empty()) server_->PushApiReply(400, c.pushed);
    const auto r = run(args("2015-01-01 2015-01-02", c.secret));
    EXPECT_EQ(r.exitCode, 1);
    const auto lines = LogTails(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "[INFO] [Starting download log in 2015-01-01...]");
    EXPECT_EQ(lines[1].rfind(c.line, 0), 0u) << lines[1];
    EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{});
  }
}

TEST_F(EndToEnd, FatalFailuresOfTheCall) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> setup;  // returns the -host/-port args
    std::string prefix;                              // of the [ERROR] line
    size_t retries;  // a fault that may pass has four attempts, each but the first logged
  };
  RawServer shortBody("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Req");
  RawServer badHead("HTTP/1.1 abc\r\n\r\n");
  const auto fake = [this] {
    return std::vector<std::string>{"-host", server_->host(), "-port", std::to_string(server_->port())};
  };
  const std::vector<Case> cases = {
      {"nothing listens", [] { return std::vector<std::string>{"-host", "127.0.0.1", "-port", "1"}; },
       "[ERROR] [occured error when send http request: ", 3},
      {"a tenth redirect",
       [&] {
         server_->SetApiRedirects(10);
         return fake();
       },
       "[ERROR] [occured error when send http request: ", 0},
      {"a redirect without Location",
       [&] {
         server_->SetApiRedirects(1, 302, fakecloud::RedirectLocation::kNone);
         return fake();
       },
       "[ERROR] [occured error when send http request: ", 0},
      {"a malformed head",
       [&] { return std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(badHead.port())}; },
       "[ERROR] [occured error when send http request: ", 0},
      {"a body cut short",
       [&] {
         return std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(shortBody.port())};
       },
       "[ERROR] [occured error when read data from server: ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = c.setup();
    for (const std::string s : {"-domain", kDomain, "-date", "2015-01-01 2015-01-02", "-id", kId,
                                "-secret", kSecret}) {
      a.push_back(s);
    }
    const auto r = run(a);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const auto lines = LogTails(r.out);
    ASSERT_EQ(lines.size(), 2u + c.retries) << r.out;
    for (size_t i = 1; i <= c.retries; ++i) {
      const std::string retry = "[INFO] [Retrying listing of 2015-01-01 (attempt " + std::to_string(i + 1) + " of 4): ";
      EXPECT_EQ(lines[i].rfind(retry, 0), 0u) << lines[i];
    }
    EXPECT_EQ(lines.back().rfind(c.prefix, 0), 0u) << lines.back();
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    server_->SetApiRedirects(0);
  }
}

TEST_F(EndToEnd, ApiCallThroughProxy) {
  server_->SetProxyMode(true);
  std::filesystem::create_directories(root_.path() + "/" + kDomain + "/2015-01-01");
  // A host name that is not loopback goes through HTTP_PROXY (here the fake
  // service itself); port 80 leaves the URL without a port.
  const auto r = run({"-host", "api.example.invalid", "-domain", kDomain, "-date", "2015-01-01", "-id",
                      kId, "-secret", kSecret},
                     {{"http_proxy", "http://" + server_->hostPort()}});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const auto calls = server_->apiRequests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].viaProxy);
  EXPECT_EQ(calls[0].target.rfind("http://api.example.invalid/?", 0), 0u) << calls[0].target;
  EXPECT_EQ(calls[0].verdict, "");

  // Loopback never goes through it, even when it is set.
  const auto direct = run(args("2015-01-01"), {{"HTTP_PROXY", "http://127.0.0.1:1"}});
  EXPECT_EQ(direct.exitCode, 0) << direct.out;
}

TEST_F(EndToEnd, ManyFilesBeyondTheSoftOpenFileLimit) {
  // Every file of a day is open at once; the run raises its soft limit to
  // the hard one so that a low soft limit does not fail the day.
  constexpr int kFiles = 60;
  std::string want;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m_%03d_x.gz", i);
    const std::string text = "line " + std::to_string(i) + "\n";
    serve("2015-01-01", name, Gzip(text));
    server_->SetFileDelay(name, 300);  // keep the downloads open together
    want += text;
  }
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 4 * kFiles + 64) GTEST_SKIP() << "hard limit too low to show it";
  // The child alone starts with a soft limit lower than the day needs.
  std::vector<std::string> sh = {"/bin/sh", "-c", "ulimit -Sn 48 && exec \"$0\" \"$@\"",
                                 testing_support::CdnlogBinary()};
  for (const auto& a : args("2015-01-01")) sh.push_back(a);
  testing_support::RunOptions opts;
  opts.cwd = work_.path();
  const auto r = testing_support::RunProcess(sh, opts);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("[ERROR]"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(work("m")), want);
}

TEST_F(EndToEnd, SecretLeavesTheVisibleArgumentList) {
  serve("2015-01-01", "s_1_2.gz", Gzip("slow\n"));
  server_->SetFileDelay("s_1_2.gz", 1500);
  std::vector<std::string> argv{testing_support::CdnlogBinary()};
  for (const auto& a : args("2015-01-01")) argv.push_back(a);

  // Run it in the background, and read its /proc/PID/cmdline while the
  // download is held back.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(work_.path().c_str()) != 0) _exit(127);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  std::string cmdline;
  for (int i = 0; i < 50; ++i) {  // up to 5 s for the run to reach its download
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!server_->requests().empty() && server_->requests().size() >= 2) break;
  }
  cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos);
  EXPECT_NE(cmdline.find(kId), std::string::npos);  // the rest is still there
}

TEST_F(EndToEnd, TheKeyPairLeavesTheEnvironmentAndTheProcessIsNotDumpable) {
  serve("2015-01-01", "s_1_2.gz", Gzip("slow\n"));
  server_->SetFileDelay("s_1_2.gz", 2000);
  // The key pair from the environment only; a marker shows that the block
  // read below is the run's environment.
  const std::string secretEntry = std::string("CDNLOG_ACCESS_KEY_SECRET=") + kSecret;
  const std::string idEntry = std::string("CDNLOG_ACCESS_KEY_ID=") + kId;
  std::vector<std::string> envStrings = {secretEntry, idEntry, "CDNLOG_TEST_MARKER=present", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv{testing_support::CdnlogBinary(), "-host", server_->host(), "-port",
                                std::to_string(server_->port()), "-domain", kDomain, "-date", "2015-01-01"};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // As root, the run is another user's (nobody's): the owner of its /proc
  // entries then tells whether it is dumpable (its own uid) or not (root).
  // Otherwise it is this user's, and a non-dumpable one's entries are root's.
  const bool root = geteuid() == 0;
  const uid_t runAs = root ? 65534 : geteuid();
  ASSERT_EQ(chmod(work_.path().c_str(), 0777), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(work_.path().c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    if (root && (setgroups(0, nullptr) != 0 || setgid(runAs) != 0 || setuid(runAs) != 0)) _exit(126);
    execve(cargv[0], cargv.data(), envp.data());
    _exit(125);  // the binary is out of that user's reach
  }
  // Up to 5 s for the run to reach its held-back download.
  bool held = false;
  for (int i = 0; i < 50 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = server_->requests().size() >= 2;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  const bool statted = held && stat((proc + "/environ").c_str(), &st) == 0;
  const std::string status = held ? ReadFile(proc + "/status") : "";
  const std::string environ = held && root ? ReadFile(proc + "/environ") : "";
  int exitStatus = 0;
  waitpid(pid, &exitStatus, 0);
  if (WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 125) {
    GTEST_SKIP() << "user " << runAs << " cannot run " << argv[0] << " (a directory above it is closed)";
  }
  ASSERT_TRUE(held) << "the run never asked for its file";
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
  EXPECT_EQ(server_->apiRequests().at(0).verdict, "") << "signed with another secret";

  // Not dumpable: its /proc entries belong to root, though it runs as runAs.
  ASSERT_TRUE(statted);
  EXPECT_NE(status.find("\nUid:\t" + std::to_string(runAs) + "\t"), std::string::npos) << status;
  EXPECT_EQ(st.st_uid, 0u);
  if (!root) {
    GTEST_SKIP() << "only root may read the environment of a process that is not dumpable";
  }
  // The environment it was started with no longer holds the key pair's
  // values; the rest of it is there.
  EXPECT_NE(environ.find("CDNLOG_TEST_MARKER=present"), std::string::npos);
  EXPECT_EQ(environ.find(kSecret), std::string::npos);
  EXPECT_EQ(environ.find(kId), std::string::npos);
}

}  // namespace
