// A day's transfers through the built binary: thousands of files on a few
// connections and threads, and transient faults tried again on the tool's
// real schedule (about 1, 2 and 4 s) while the other files go on. (A
// stalled transfer is tried again too; its limit is 120 s, so that case is
// shown on the transfer engine with the limit lowered, transfer_set_test.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "end_to_end.h"

namespace {

using namespace e2e;
using fakecloud::FileFault;
using testing_support::Gunzip;
using testing_support::RawReply;

// The lines of `out` that begin with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& l : LogTails(out)) {
    if (l.rfind(prefix, 0) == 0) found.push_back(l);
  }
  return found;
}

TEST_F(EndToEnd, ADayOfTwoThousandFilesArrivesWholeOnFewConnectionsAndThreads) {
  const auto [dayFile, want] = serveManyFiles("2015-01-01", 2000);
  server_->ClearConnectionCounts();
  const auto r = run(args("2015-01-01"), {}, /*sampleThreads=*/true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("[ERROR]"), std::string::npos) << r.out.substr(0, 4000);
  EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{dayFile});
  EXPECT_TRUE(ReadFile(work(dayFile)) == want) << "the day file differs";
  EXPECT_EQ(server_->requests().size(), 2001u);  // the call and each file once
  // The main thread drives the transfers, then as many workers as cores
  // (the main thread among them) inflate.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_GE(r.mostThreads, 1);
  EXPECT_LE(r.mostThreads, cores + 2);
  // Kept alive and reused: at most 64 at once, and a small multiple of that
  // in all (a connection that closes as the next request is sent is made
  // again; on a loaded machine that happened 65 times in one run), never one
  // a file.
  const auto connections = server_->connections();
  EXPECT_LE(connections.mostOpen, 64u);
  EXPECT_LE(connections.accepted, 3 * 64u);
  RecordProperty("mostThreads", r.mostThreads);
  RecordProperty("connections", static_cast<int>(connections.accepted));
  RecordProperty("mostOpenConnections", static_cast<int>(connections.mostOpen));
}

// A cgroup of its own that grants half a CPU, where this machine lets the
// tests make one (cgroup v1's cpu hierarchy, or v2 with its cpu controller);
// removed when it goes. `dir` is empty where none could be made.
struct HalfCpuCgroup {
  std::string dir;
  HalfCpuCgroup() {
    const std::string name = "cdnlog-test-" + std::to_string(::getpid());
    const auto make = [&](const std::string& parent, const std::string& file, const std::string& quota) {
      if (!dir.empty() || !std::filesystem::exists(parent + "/" + file) || ::mkdir((parent + "/" + name).c_str(), 0755) != 0) {
        return;
      }
      dir = parent + "/" + name;
      WriteFile(dir + "/" + file, quota);
      if (testing_support::ReadFile(dir + "/" + file).find(quota.substr(0, 5)) != 0) {
        ::rmdir(dir.c_str());
        dir.clear();
      }
    };
    try {
      make("/sys/fs/cgroup/cpu", "cpu.cfs_quota_us", "50000");
      make("/sys/fs/cgroup", "cpu.max", "50000 100000");
    } catch (const std::exception&) {
      if (!dir.empty()) ::rmdir(dir.c_str());
      dir.clear();
    }
  }
  ~HalfCpuCgroup() {
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

TEST_F(EndToEnd, WorkersFollowTheCpusTheRunMayUse) {
  // A few files big enough to be inflated while they arrive, all at once:
  // given two CPUs or more, two workers would start.
  const std::string text = noisyLogText(100000, 3);
  const std::string gz = Gzip(text);
  std::string day;
  for (int i = 0; i < 6; ++i) {
    serve("2015-01-01", "s_" + std::to_string(i) + "_" + std::to_string(i + 1) + ".gz", gz);
    day += text;
  }
  HalfCpuCgroup cgroup;
  struct Case {
    std::string name;
    std::vector<std::string> prefix;  // what runs the binary
  };
  std::vector<Case> cases = {{"on CPU 0 alone (taskset -c 0)", {"/usr/bin/taskset", "-c", "0"}}};
  if (!cgroup.dir.empty()) {
    cases.push_back({"in a cgroup with a quota of half a CPU",
                     {"/bin/sh", "-c", "echo $$ > " + cgroup.dir + "/cgroup.procs && exec \"$@\"", "sh"}});
  } else {
    std::cerr << "(no cgroup with a CPU quota can be made here: that case is left out)\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(work_.path())) std::filesystem::remove(work(f));
    std::vector<std::string> argv = c.prefix;
    argv.push_back(testing_support::CdnlogBinary());
    for (const auto& a : args("2015-01-01")) argv.push_back(a);
    testing_support::RunOptions opts;
    opts.cwd = work_.path();
    opts.sampleThreads = true;
    for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
    const auto r = testing_support::RunProcess(argv, opts);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(work("s")) == day);
    // The loop and one worker: the host is an address, which takes no
    // lookup thread. (ThreadSanitizer runs a thread of its own beside them.)
#if defined(__SANITIZE_THREAD__)
    constexpr int kSanitizerThreads = 1;
#else
    constexpr int kSanitizerThreads = 0;
#endif
    EXPECT_GE(r.mostThreads, 1);
    EXPECT_LE(r.mostThreads, 2 + kSanitizerThreads);
  }
}

TEST_F(EndToEnd, TransientFaultsAreTriedAgainAndOthersAreNot) {
  // Each case is a day of its own, two files named after the case ("b_1_2.gz",
  // "b_2_3.gz" into "b"), the first meeting the fault; every run at once, in
  // a directory of its own, so that the table waits for the slowest only.
  const std::string text = logText("line", 200);
  const std::string gz = Gzip(text);
  const std::string first = logText("first", 100);
  const std::string firstGz = Gzip(first);
  const std::string busy = "the server answered 503 Service Unavailable";
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> setup;  // knobs for the first file
    std::vector<std::string> prefix;                     // runs the binary under this
    int exitCode;
    size_t requests;                   // of the first file
    std::vector<std::string> retries;  // each retry line's reason
    std::string error;                 // the first file's [ERROR] line, less "from URL"
  };
  const std::vector<Case> cases = {
      {"503 once", [&](const std::string& f) { server_->PushFileFault(f, FileFault::Status(503)); }, {}, 0,
       2, {busy}, ""},
      {"429 with Retry-After: 1",
       [&](const std::string& f) { server_->PushFileFault(f, FileFault::Status(429, "1")); }, {}, 0, 2,
       {"the server answered 429 Too Many Requests"}, ""},
      {"closed without a reply", [&](const std::string& f) { server_->PushFileFault(f, FileFault::NoReply()); },
       {}, 0, 2, {"Empty reply from server"}, ""},
      {"reset before a reply", [&](const std::string& f) { server_->PushFileFault(f, FileFault::Reset()); }, {},
       0, 2, {"Recv failure: Connection reset by peer"}, ""},
      {"a body cut short", [&](const std::string& f) { server_->PushFileFault(f, FileFault::CutBody(100)); },
       {}, 0, 2,
       {"transfer closed with " + std::to_string(firstGz.size() - 100) + " bytes remaining to read"}, ""},
      // The last attempt fails too: the file fails as it would have without
      // retries.
      {"503 every time", [&](const std::string& f) { server_->PushFileFault(f, FileFault::Status(503), 4); },
       {}, 3, 4, {busy, busy, busy}, "failed: " + busy + "; nothing is written under NAME"},
      // Not tried again.
      {"404", [&](const std::string& f) { server_->SetFileReply(f, 404, "<html>gone</html>"); }, {}, 3, 1, {},
       "failed: the server answered 404 Not Found; nothing is written under NAME"},
      // A file-size limit that the first file's download passes (it is
      // stored, not compressed), the second file and the day file not.
      {"a disk-full write", [](const std::string&) {}, {"/usr/bin/prlimit", "--fsize=100000"}, 3, 1, {},
       "broke off: write .NAME.part: file too large; nothing is written under NAME"},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> days;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string p(1, static_cast<char>('b' + i));
    days.push_back("2015-03-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1));
    serve(days[i], p + "_1_2.gz", cases[i].name == "a disk-full write" ? Gzip(logText("big", 3000), 0) : firstGz);
    serve(days[i], p + "_2_3.gz", gz);
    cases[i].setup(p + "_1_2.gz");
    dirs.push_back(std::make_unique<TempDir>());
  }
  std::vector<std::future<ProcessResult>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      std::vector<std::string> argv = cases[i].prefix;
      argv.push_back(testing_support::CdnlogBinary());
      for (const auto& a : args(days[i])) argv.push_back(a);
      testing_support::RunOptions opts;
      opts.cwd = dirs[i]->path();
      for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) opts.env[v] = std::nullopt;
      return testing_support::RunProcess(argv, opts);
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string p(1, static_cast<char>('b' + i));
    const std::string name = p + "_1_2.gz";
    const ProcessResult r = runs[i].get();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(server_->fileRequests(name).size(), c.requests);

    std::vector<std::string> wantRetries;
    for (size_t n = 0; n < c.retries.size(); ++n) {
      wantRetries.push_back("[INFO] [Retrying download of " + name + " (attempt " + std::to_string(n + 2) +
                            " of 4): " + c.retries[n] + "]");
    }
    EXPECT_EQ(linesStartingWith(r.out, "[INFO] [Retrying download of "), wantRetries) << r.out;

    if (c.exitCode == 0) {
      // The day ends whole, as if nothing had happened.
      EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
      EXPECT_TRUE(ReadFile(dirs[i]->file(p)) == first + text);
      EXPECT_EQ(ListDir(dirs[i]->path()), std::vector<std::string>{p});
    } else {
      std::string error = c.error;
      for (size_t at; (at = error.find("NAME")) != std::string::npos;) error.replace(at, 4, name);
      EXPECT_EQ(errorLines(r.out),
                (std::vector<std::string>{"[ERROR] [Download of " + name + " from http://" +
                                              logPath(days[i], name) + " " + error + "]",
                                          incomplete(days[i] + " (1 of 2 files failed)")}))
          << r.out;
      // The other file of the day is whole all the same.
      EXPECT_TRUE(ReadFile(dirs[i]->file(p)) == text);
    }
  }
}

TEST_F(EndToEnd, AConnectionRefusedOnceIsTriedAgain) {
  // The first file is listed on a port that opens only after the first
  // attempt was refused (once the day's other file was asked for, the two
  // having started together), well before the retry about 1 s later.
  const std::string day = "2015-01-01";
  const std::string text = logText("late", 100);
  const std::string late = "s_1_2.gz";
  const int port = testing_support::ClosedLoopbackPort();
  serve(day, "s_2_3.gz", Gzip("second\n"));
  const std::string path = "127.0.0.1:" + std::to_string(port) + "/" + late;
  server_->PushApiReply(200, listing({{late, path}, {"s_2_3.gz", logPath(day, "s_2_3.gz")}}));
  auto running = std::async(std::launch::async, [&] { return run(args(day)); });
  ASSERT_TRUE(eventually([&] { return !server_->fileRequests("s_2_3.gz").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string gz = Gzip(text);
  testing_support::RawServer opened(
      [&](const std::string&) {
        return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz};
      },
      port);
  const ProcessResult r = running.get();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
  const auto retries = linesStartingWith(r.out, "[INFO] [Retrying download of ");
  ASSERT_EQ(retries.size(), 1u) << r.out;
  EXPECT_EQ(withoutTimes(retries[0]), "[INFO] [Retrying download of s_1_2.gz (attempt 2 of 4): Failed to connect "
                                      "to 127.0.0.1 port " + std::to_string(port) +
                                          " after T ms: Couldn't connect to server (Connection refused)]");
  EXPECT_EQ(opened.heads().size(), 1u);
  EXPECT_TRUE(ReadFile(work("s")) == text + "second\n");
}

TEST_F(EndToEnd, AFileWaitingToBeTriedAgainHoldsNoOtherBack) {
  // A hundred files on 64 connections; one is asked to come back in 3 s, one
  // fails at once. Every other file is fetched while the first one waits.
  const auto [dayFile, want] = serveManyFiles("2015-01-01", 100);
  std::vector<std::string> names;
  for (const auto& f : ListDir(root_.path() + "/" + kDomain + "/2015-01-01")) names.push_back(f);
  ASSERT_EQ(names.size(), 100u);
  const std::string waiting = names[10];
  const std::string failing = names[20];
  server_->PushFileFault(waiting, FileFault::Status(503, "3"));
  server_->SetFileReply(failing, 404, "<html>gone</html>");
  const auto r = run(args("2015-01-01"));
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_EQ(errorLines(r.out).back(), incomplete("2015-01-01 (1 of 100 files failed)"));
  EXPECT_EQ(linesStartingWith(r.out, "[INFO] [Retrying download of ").size(), 1u);

  // In the order the requests arrived: the waiting file's second one after
  // every other file's.
  const auto requests = server_->requests();
  size_t lastOther = 0, retried = 0, asked = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].isApi) continue;
    if (requests[i].path.ends_with("/" + waiting)) {
      if (++asked == 2) retried = i;
    } else {
      lastOther = i;
    }
  }
  EXPECT_EQ(asked, 2u);
  EXPECT_LT(lastOther, retried);
  // The day file lacks the failed file only.
  EXPECT_FALSE(testing_support::FileExists(work(failing)));
  EXPECT_EQ(ReadFile(work(dayFile)).size(), want.size() - Gunzip(ReadFile(root_.path() + "/" + kDomain +
                                                                          "/2015-01-01/" + failing))->size());
}

TEST_F(EndToEnd, ABodyWithoutEndEndsAtTwiceItsListedSize) {
  // The listing gives each file 8 KiB; one server sends valid gzip without
  // end, chunked, another under a Content-Length of a terabyte. Each attempt
  // is cut at twice 8 KiB and 1 MiB (at once, for the Content-Length), four
  // attempts on the tool's real schedule; the temporary file never holds
  // more than that, and the run ends with the day incomplete.
  const std::string day = "2015-01-01";
  const std::string member = Gzip(logText("endless", 200));
  testing_support::RawServer endless([&](const std::string& head) {
    RawReply reply;
    if (head.find("/chunked.gz") != std::string::npos) {
      reply.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", member.size());
      reply.repeat = size + member + "\r\n";
    } else {
      reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
      reply.repeat = member;
    }
    return reply;
  });
  serve(day, "s_3_4.gz", Gzip("whole\n"));
  server_->PushApiReply(200, listing({{"s_1_2.gz", endless.url("/chunked.gz").substr(7)},
                                      {"s_2_3.gz", endless.url("/terabyte.gz").substr(7)},
                                      {"s_3_4.gz", logPath(day, "s_3_4.gz")}},
                                     /*logSize=*/8192));

  const uint64_t bound = 2 * 8192 + (1 << 20);
  auto running = std::async(std::launch::async, [&] { return run(args(day)); });
  uint64_t most = 0;
  while (running.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(work(".s_1_2.gz.part"), ec);
    if (!ec) most = std::max<uint64_t>(most, size);
  }
  const ProcessResult r = running.get();
  EXPECT_EQ(r.exitCode, 3) << r.out;
  const std::string longer = "the body is longer than the 8192 bytes the listing gives: ";
  const std::string url = "http://127.0.0.1:" + std::to_string(endless.port());
  // The two files' last attempts end in either order.
  auto errors = errorLines(r.out);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "[ERROR] [Download of s_1_2.gz from " + url + "/chunked.gz broke off: " + longer + "it passed " +
                    std::to_string(bound) + " bytes, twice that and 1 MiB; nothing is written under s_1_2.gz]",
                "[ERROR] [Download of s_2_3.gz from " + url + "/terabyte.gz failed: " + longer +
                    "its Content-Length is 1099511627776, more than twice that and 1 MiB; nothing is "
                    "written under s_2_3.gz]",
                incomplete("2015-01-01 (2 of 3 files failed)")}))
      << r.out;
  EXPECT_EQ(linesStartingWith(r.out, "[INFO] [Retrying download of ").size(), 6u) << r.out;
  EXPECT_EQ(endless.heads().size(), 8u);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, bound);
  EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{"s"});
  EXPECT_EQ(ReadFile(work("s")), "whole\n");
}

}  // namespace
