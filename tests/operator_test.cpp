// What the person who runs the tool sees and hands it: the key pair from the
// environment or a credentials directory instead of the command line, the
// status line on a terminal (and nothing of it anywhere else), and the lines'
// priorities under systemd's journal (and nowhere else).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "end_to_end.h"

extern char** environ;

namespace {

using namespace e2e;

TEST_F(EndToEnd, KeyPairFromOptionEnvironmentOrCredentialsDirectory) {
  std::filesystem::create_directories(root_.path() + "/" + kDomain + "/2015-01-01");
  // The right pair stands only where the source that must win is; every
  // other source holds a wrong one, which the service would refuse.
  TempDir right, wrong, broken;
  WriteFile(right.file("id"), std::string(kId) + "\n");
  WriteFile(right.file("secret"), std::string(kSecret) + "\r\n");
  WriteFile(wrong.file("id"), "dir-id\n");
  WriteFile(wrong.file("secret"), "dir-secret\n");
  WriteFile(broken.file("id"), std::string(kId) + "\n");
  // There, but no file to read: a FIFO that no one writes would hold a
  // blocking open, and so the run, forever.
  ASSERT_EQ(mkfifo(broken.file("secret").c_str(), 0600), 0);
  using Env = std::map<std::string, std::optional<std::string>>;
  const std::vector<std::string> base = {"-host", server_->host(), "-port", std::to_string(server_->port()),
                                         "-domain", kDomain, "-date", "2015-01-01"};
  struct Case {
    std::string name;
    std::vector<std::string> keyArgs;
    Env env;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"environment only", {},
       {{"CDNLOG_ACCESS_KEY_ID", kId}, {"CDNLOG_ACCESS_KEY_SECRET", kSecret}}, 0},
      {"credentials directory only", {}, {{"CREDENTIALS_DIRECTORY", right.path()}}, 0},
      {"options beat both", {"-id", kId, "-secret", kSecret},
       {{"CDNLOG_ACCESS_KEY_ID", "env-id"}, {"CDNLOG_ACCESS_KEY_SECRET", "env-secret"},
        {"CREDENTIALS_DIRECTORY", wrong.path()}},
       0},
      {"environment beats directory", {},
       {{"CDNLOG_ACCESS_KEY_ID", kId}, {"CDNLOG_ACCESS_KEY_SECRET", kSecret},
        {"CREDENTIALS_DIRECTORY", wrong.path()}},
       0},
      {"one key each way", {"-secret", kSecret}, {{"CREDENTIALS_DIRECTORY", right.path()}}, 0},
      {"a FIFO for a credentials file", {}, {{"CREDENTIALS_DIRECTORY", broken.path()}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    std::vector<std::string> a = base;
    a.insert(a.end(), c.keyArgs.begin(), c.keyArgs.end());
    const auto r = run(a, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);
    const auto calls = server_->requests();
    if (c.exitCode == 2) {
      EXPECT_EQ(r.err, "cannot read the access key secret: " + broken.file("secret") +
                           " is not a regular file\n");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(calls.empty());  // nothing was sent
      continue;
    }
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].param("accessKeyId"), kId);
    EXPECT_EQ(calls[0].verdict, "") << "signed with another secret";
  }
}

// Runs the built binary with standard output on a pipe and standard error on
// `stderrFd` (a terminal's slave side, or a pipe), reading both while it
// runs, with TERM set to `term` and neither a proxy nor a key pair from the
// environment. Returns its exit status; standard output into `out`, and what
// reached `readFd` (the terminal's master side, or the pipe's reading end)
// into `err`.
int runWithStderr(const std::vector<std::string>& args, const std::string& cwd, int stderrFd, int readFd,
                  const std::string& term, std::string& out, std::string& err) {
  const std::map<std::string, std::optional<std::string>> env = {
      {"TERM", term},
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"CDNLOG_ACCESS_KEY_ID", std::nullopt},
      {"CDNLOG_ACCESS_KEY_SECRET", std::nullopt},
      {"CREDENTIALS_DIRECTORY", std::nullopt}};
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envStrings.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (v) envStrings.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {testing_support::CdnlogBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(stderrFd, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    execve(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(stderrFd);  // the child holds the only copy now: its end ends the reading

  // Both, until each ends (a terminal's master side reads EIO then), for at
  // most 60 s.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {readFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) kill(pid, SIGKILL);
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(EndToEnd, StatusLineOnATerminalOnly) {
  for (const char* day : {"2015-01-01", "2015-01-02"}) {
    const std::string d = std::string(day).substr(0, 4) + "_01_" + std::string(day).substr(8, 2);
    serve(day, std::string(kDomain) + "_" + d + "_0000_0100.gz", Gzip(logText(day, 3000)));
    serve(day, std::string(kDomain) + "_" + d + "_0100_0200.gz", Gzip(logText(day, 10)));
  }
  // The same run with standard error nowhere near a terminal: its lines are
  // what standard output must hold in every case below.
  const auto plain = run(args("2015-01-01 2015-01-02"));
  ASSERT_EQ(plain.exitCode, 0) << plain.out;
  ASSERT_EQ(plain.err, "");

  struct Case {
    std::string name;
    bool terminal;     // standard error on a terminal, else on a pipe
    std::string term;  // TERM
    bool status;       // a status line is expected
  };
  const std::vector<Case> cases = {
      {"terminal", true, "xterm-256color", true},
      {"dumb terminal", true, "dumb", false},
      {"pipe", false, "xterm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(work_.path())) std::filesystem::remove(work(f));
    int readFd = -1, writeFd = -1;
    if (c.terminal) {
      winsize ws{};
      ws.ws_col = 60;
      ws.ws_row = 24;
      ASSERT_EQ(openpty(&readFd, &writeFd, nullptr, nullptr, &ws), 0);
    } else {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      readFd = p[0];
      writeFd = p[1];
    }
    std::string out, err;
    const int code = runWithStderr(args("2015-01-01 2015-01-02"), work_.path(), writeFd, readFd,
                                   c.term, out, err);
    close(readFd);
    EXPECT_EQ(code, 0) << out;
    // Standard output holds exactly the log lines, as without a terminal
    // (the lines of a phase's files come in any order).
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(LogTails(out)), sorted(LogTails(plain.out)));
    EXPECT_EQ(LogTails(out).back(), "[INFO] [Done]");
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    if (!c.status) {
      EXPECT_EQ(err, "");
      continue;
    }
    // The terminal shows each day, which of how many, with its phases, each
    // drawing cut to the width less one column; and is left with the line
    // erased.
    for (const std::string want : {"\r[1/2] 2015-01-01: listing\x1b[K", "\r[2/2] 2015-01-02: listing\x1b[K"}) {
      EXPECT_NE(err.find(want), std::string::npos) << testing::PrintToString(err);
    }
    EXPECT_NE(err.find("\r[1/2] 2015-01-01: "), std::string::npos);
    // Each phase shows as it begins, with its file count.
    for (const std::string want : {"[2/2] 2015-01-02: downloading 0/2 files, 0 B",
                                   "[2/2] 2015-01-02: decompressing 0/2 files, 0 B",
                                   "[2/2] 2015-01-02: merging 2 files"}) {
      EXPECT_NE(err.find(want), std::string::npos) << want << testing::PrintToString(err);
    }
    // The log lines went to the pipe: the status line is erased only at the end.
    EXPECT_TRUE(err.ends_with("\r\x1b[K")) << testing::PrintToString(err);
    EXPECT_EQ(err.find("\r\x1b[K"), err.size() - 4) << testing::PrintToString(err);
    for (size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
      const size_t end = err.find("\x1b[K", at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - at - 1, 59u) << err.substr(at, end - at);
    }
  }
}

TEST_F(EndToEnd, AFatalErrorErasesTheStatusLine) {
  // Standard output to a pipe (as to a file): the log lines never clear the
  // terminal's status line, so the fatal exit itself must erase it.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string error;  // the fatal line's message
  };
  const std::vector<Case> cases = {
      {"an error reply",
       [&] { server_->PushApiReply(403, R"({"Code":"SignatureDoesNotMatch","Message":"bad"})"); },
       args("2015-01-01"), "SignatureDoesNotMatch: bad"},
      {"the API cannot be reached", [] {},
       {"-host", "127.0.0.1", "-port", std::to_string(testing_support::ClosedLoopbackPort()), "-domain",
        kDomain, "-date", "2015-01-01", "-id", kId, "-secret", kSecret},
       "occured error when send http request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    int readFd = -1, writeFd = -1;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(openpty(&readFd, &writeFd, nullptr, nullptr, &ws), 0);
    std::string out, err;
    const int code = runWithStderr(c.args, work_.path(), writeFd, readFd,
                                   "xterm", out, err);
    close(readFd);
    EXPECT_EQ(code, 1) << out;
    const auto errors = errorLines(out);
    ASSERT_EQ(errors.size(), 1u) << out;
    EXPECT_TRUE(errors[0].starts_with("[ERROR] [" + c.error)) << errors[0];
    // The line was drawn, and the terminal was left with it erased.
    EXPECT_NE(err.find("\r[1/1] 2015-01-01: listing\x1b[K"), std::string::npos) << testing::PrintToString(err);
    EXPECT_TRUE(err.ends_with("\r\x1b[K")) << testing::PrintToString(err);
  }
}

TEST_F(EndToEnd, SyslogPrioritiesOnlyWhenStandardOutputIsTheJournal) {
  // One file whole, one answered 404: a day with [INFO] and [ERROR] lines.
  serve("2015-01-01", "a_1_2.gz", Gzip(logText("a", 20)));
  serve("2015-01-01", "a_2_3.gz", Gzip(logText("b", 20)));
  server_->SetFileReply("a_2_3.gz", 404, "<html>gone</html>");

  // Standard output is a file the test reads, as the journal's socket would
  // be: the shell appends the run's output to it, so the file's device and
  // inode are those of the run's standard output.
  TempDir streams;
  const std::string out = streams.file("stdout");
  const std::string other = streams.file("other");
  WriteFile(other, "");
  const auto deviceAndInode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  const auto runInto = [&](const std::optional<std::string>& journalStream) {
    for (const auto& f : ListDir(work_.path())) std::filesystem::remove(work(f));
    WriteFile(out, "");
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>\"$RUN_STDOUT\"",
                                     testing_support::CdnlogBinary()};
    for (const auto& a : args("2015-01-01")) argv.push_back(a);
    testing_support::RunOptions opts;
    opts.cwd = work_.path();
    opts.env = {{"RUN_STDOUT", out}, {"JOURNAL_STREAM", journalStream}};
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
    const ProcessResult r = testing_support::RunProcess(argv, opts);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(r.err, "");
    return testing_support::Lines(ReadFile(out));
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> plain = runInto(std::nullopt);
  std::vector<std::string> plainTails;
  for (const auto& line : plain) {
    ASSERT_TRUE(testing_support::HasStamp(line)) << line;
    plainTails.push_back(line.substr(testing_support::kStampLength));
  }
  ASSERT_EQ(errorLines(ReadFile(out)).size(), 2u) << ReadFile(out);  // the 404 and the summary

  const std::string journal = deviceAndInode(out);
  struct Case {
    std::string name;
    std::string journalStream;
    bool priorities;
  };
  const std::vector<Case> cases = {
      {"standard output is the journal", journal, true},
      // systemd sets it when standard error alone goes to the journal too.
      {"another stream is the journal", deviceAndInode(other), false},
      {"the inode on another device", "1" + journal, false},
      {"trailing bytes", journal + "x", false},
      {"no device and inode", "journal", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = runInto(c.journalStream);
    std::vector<std::string> tails;
    for (std::string line : lines) {
      if (c.priorities) {
        // "<3>" before an [ERROR] line, "<6>" before an [INFO] line, and
        // after it the line as it is anywhere else.
        ASSERT_GE(line.size(), 3 + testing_support::kStampLength) << line;
        const std::string priority = line.substr(0, 3);
        line.erase(0, 3);
        const bool error = line.compare(testing_support::kStampLength, 7, "[ERROR]") == 0;
        EXPECT_EQ(priority, error ? "<3>" : "<6>") << line;
      }
      ASSERT_TRUE(testing_support::HasStamp(line)) << line;
      tails.push_back(line.substr(testing_support::kStampLength));
    }
    EXPECT_EQ(sorted(tails), sorted(plainTails));
  }
}

TEST_F(EndToEnd, ExitStatus3CountsEveryListedFileThatDidNotReachItsDayFile) {
  // Each case is a run of its own, in a directory of its own, on days of its
  // own, with files named after it ("a_1_2.gz" ... into the day file "a"):
  // all run at once, so that the one whose connection is cut on every
  // attempt costs the table its retries' waits only once.
  const std::string text = logText("line", 200);
  const std::string gz = Gzip(text);
  std::string corrupt = gz;
  for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 8; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  struct Case {
    std::string name;
    std::string days;                    // -date
    std::function<void(const std::string& work)> setup;
    int exitCode;
    std::string summary;                 // the summary line's days, "" for none
  };
  const auto good = [&](const std::string& day, const std::string& p) {
    serve(day, p + "_1_2.gz", gz);
    serve(day, p + "_2_3.gz", gz);
  };
  const std::vector<Case> cases = {
      {"a clean day", "2015-02-01", [&](const std::string&) { good("2015-02-01", "a"); }, 0, ""},
      {"an empty listing", "2015-02-02",
       [&](const std::string&) { std::filesystem::create_directories(root_.path() + "/" + kDomain + "/2015-02-02"); },
       0, ""},
      {"a 404", "2015-02-03",
       [&](const std::string&) {
         good("2015-02-03", "c");
         server_->SetFileReply("c_2_3.gz", 404, "<html>gone</html>");
       },
       3, "2015-02-03 (1 of 2 files failed)"},
      {"a connection cut on every attempt", "2015-02-04",
       [&](const std::string&) {
         good("2015-02-04", "d");
         server_->SetFileDropAfter("d_1_2.gz", gz.size() / 2);
       },
       3, "2015-02-04 (1 of 2 files failed)"},
      {"corrupt gzip", "2015-02-05",
       [&](const std::string&) {
         serve("2015-02-05", "e_1_2.gz", gz);
         serve("2015-02-05", "e_2_3.gz", corrupt);
       },
       3, "2015-02-05 (1 of 2 files failed)"},
      {"a skipped name", "2015-02-06",
       [&](const std::string&) {
         serve("2015-02-06", "x/f_1_2.gz", gz);
         serve("2015-02-06", "y/f_1_2.gz", gz);  // saved under the same name: left out
         serve("2015-02-06", "f_2_3.gz", gz);
       },
       3, "2015-02-06 (1 of 3 files failed)"},
      // Every file arrived, but the day file that stands is longer: it is
      // kept, and so none of the day's files reached a day file.
      {"a kept day file", "2015-02-07",
       [&](const std::string& work) {
         good("2015-02-07", "g");
         WriteFile(work + "/g", text + text + "and more\n");
       },
       3, "2015-02-07 (2 of 2 files failed)"},
      {"a partial first day, then a good second day", "2015-02-08 2015-02-09",
       [&](const std::string&) {
         good("2015-02-08", "h");
         server_->SetFileReply("h_1_2.gz", 404, "<html>gone</html>");
         good("2015-02-09", "i");
       },
       3, "2015-02-08 (1 of 2 files failed)"},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::future<ProcessResult>> runs;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    c.setup(dirs.back()->path());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      testing_support::RunOptions opts;
      opts.cwd = dirs[i]->path();
      for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
      return RunCdnlog(args(cases[i].days), opts);
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const ProcessResult r = runs[i].get();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    const auto lines = LogTails(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.back(), "[INFO] [Done]");
    // The summary is the last [ERROR] line, just before "Done"; a run
    // without a failure has none.
    const auto errors = errorLines(r.out);
    if (c.summary.empty()) {
      EXPECT_EQ(errors, std::vector<std::string>{}) << r.out;
    } else {
      ASSERT_FALSE(errors.empty()) << r.out;
      EXPECT_EQ(lines[lines.size() - 2], incomplete(c.summary)) << r.out;
      // Each failed file has its own line above it.
      EXPECT_GE(errors.size(), 2u) << r.out;
    }
  }
}

}  // namespace
