#include "cdnmanagement/fetch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_status.h"
#include "support/raw_server.h"
#include "support/support.h"

namespace cdnlog::cdnmanagement {
namespace {

using namespace std::chrono_literals;
using testing_support::Gzip;
using testing_support::ListDir;
using testing_support::Logged;
using testing_support::RawReply;
using testing_support::RawServer;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

// The tool's schedule in milliseconds, no proxy.
platform::TransferSettings Fast() {
  platform::TransferSettings s;
  s.retryDelays = {5ms, 5ms, 5ms};
  s.retrySpread = 0;
  s.retryAfterCeiling = 300ms;
  s.stallTime = 10s;
  return s;
}

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + platform::HttpStatusText(status) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `line` with libcurl's "after N ms" as "after T ms".
std::string WithoutTimes(std::string line) {
  const size_t at = line.find(" after ");
  const size_t ms = line.find(" ms", at);
  if (at != std::string::npos && ms != std::string::npos) line.replace(at + 7, ms - at - 7, "T");
  return line;
}

class FetchFiles : public ::testing::Test {
 protected:
  FetchFiles() : cd_(dir_.path()) {}
  // The fetch step beside the inflate step, as a day runs them; the
  // inflating's own lines stay out of what is logged.
  static Fetched fetch(const DayPlan& plan, platform::TransferSettings settings) {
    Inflater inflater(plan, 2);
    Fetched fetched = fetchFiles(plan, std::move(settings), inflater);
    inflater.Finish();
    return fetched;
  }
  TempDir dir_;
  ScopedChdir cd_;
};

TEST_F(FetchFiles, EachAttemptStartsAfreshAndTheLastOneDecides) {
  const std::string text = "GET /a 200\nGET /b 404\n";
  const std::string gz = Gzip(text);
  const std::string whole = Reply(200, gz);
  const std::string cut =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz.substr(0, 10);
  const std::string cutReason =
      "transfer closed with " + std::to_string(gz.size() - 10) + " bytes remaining to read";
  const std::string busy = "the server answered 503 Service Unavailable";
  const std::string earlier = "an earlier run's x.gz";
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // the n-th request gets the n-th, or the last
    bool earlierFile;                  // x.gz stands before the run
    std::vector<std::string> lines;    // after "Downloading file x.gz..."; URL for the file's URL
    std::optional<std::string> file;   // x.gz afterwards
  };
  const auto retry = [](int n, const std::string& why) {
    return "[INFO] [Retrying download of x.gz (attempt " + std::to_string(n) + " of 4): " + why + "]";
  };
  const std::vector<Case> cases = {
      {"503 once", {Reply(503, "busy"), whole}, true, {retry(2, busy)}, gz},
      {"cut once", {cut, whole}, false, {retry(2, cutReason)}, gz},
      {"closed without a reply once", {"", whole}, false, {retry(2, "Empty reply from server")}, gz},
      {"always 503", {Reply(503, "busy")}, true,
       {retry(2, busy), retry(3, busy), retry(4, busy),
        "[ERROR] [Download of x.gz from URL failed: " + busy + "; nothing is written under x.gz]"},
       earlier},
      // Nothing of a body that broke off stays.
      {"always cut", {cut}, false,
       {retry(2, cutReason), retry(3, cutReason), retry(4, cutReason),
        "[ERROR] [Download of x.gz from URL broke off: " + cutReason + "; nothing is written under x.gz]"},
       std::nullopt},
      {"always cut, an earlier file stands", {cut}, true,
       {retry(2, cutReason), retry(3, cutReason), retry(4, cutReason),
        "[ERROR] [Download of x.gz from URL broke off: " + cutReason +
            "; x.gz is left as it was, and nothing is decompressed]"},
       earlier},
      // The cut body of the first attempt is gone with it: no partial file
      // stays behind when the last attempt got no reply.
      {"cut, then never a reply", {cut, ""}, false,
       {retry(2, cutReason), retry(3, "Empty reply from server"), retry(4, "Empty reply from server"),
        "[ERROR] [Occured error when download x.gz from URL: Empty reply from server]"},
       std::nullopt},
      {"404", {Reply(404, "<html>gone</html>"), whole}, true,
       {"[ERROR] [Download of x.gz from URL failed: the server answered 404 Not Found; nothing is "
        "written under x.gz]"},
       earlier},
      // A fault at another URL than the file's own names that URL.
      {"redirected in a loop", {"HTTP/1.1 302 Found\r\nLocation: /hop\r\nContent-Length: 0\r\n\r\n"}, false,
       {"[ERROR] [Occured error when download x.gz from URL: GET HOP: stopped after 9 redirects]"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : ListDir(".")) std::remove(f.c_str());
    if (c.earlierFile) WriteFile("x.gz", earlier);
    size_t n = 0;
    RawServer server([&](const std::string&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
    const std::string url = server.url("/x.gz");
    DayPlan plan;
    plan.fetches = {{url + "?sig=secret", "x.gz"}};
    Fetched fetched;
    const auto lines = Logged([&] { fetched = fetch(plan, Fast()); });

    std::vector<std::string> want = {"[INFO] [Downloading file x.gz...]"};
    for (std::string l : c.lines) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"URL", url}, {"HOP", server.url("/hop")}}) {
        if (const size_t at = l.find(from); at != std::string::npos) l.replace(at, from.size(), to);
      }
      want.push_back(l);
    }
    EXPECT_EQ(lines, want);
    // Nothing hidden stays; the file is what the last attempt left.
    const bool whole = c.file == gz;
    EXPECT_EQ(ListDir("."), c.file ? std::vector<std::string>{"x.gz"} : std::vector<std::string>{});
    if (c.file) {
      EXPECT_TRUE(ReadFile("x.gz") == *c.file);
    }
    // Only a whole body is saved.
    EXPECT_EQ(fetched.nameList, whole ? std::vector<std::string>{"x.gz"} : std::vector<std::string>{});
  }
}

TEST_F(FetchFiles, ARefusedConnectionIsTriedAgainThenLoggedWithItsReason) {
  const std::string port = std::to_string(testing_support::ClosedLoopbackPort());
  const std::string url = "http://127.0.0.1:" + port + "/x.gz";

  DayPlan plan;
  plan.fetches = {{url, "x.gz"}};
  Fetched fetched;
  std::vector<std::string> lines;
  for (const auto& l : Logged([&] { fetched = fetch(plan, Fast()); })) lines.push_back(WithoutTimes(l));
  const std::string reason =
      "Failed to connect to 127.0.0.1 port " + port + " after T ms: Couldn't connect to server (Connection refused)";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [Downloading file x.gz...]",
                       "[INFO] [Retrying download of x.gz (attempt 2 of 4): " + reason + "]",
                       "[INFO] [Retrying download of x.gz (attempt 3 of 4): " + reason + "]",
                       "[INFO] [Retrying download of x.gz (attempt 4 of 4): " + reason + "]",
                       "[ERROR] [Occured error when download x.gz from " + url + ": " + reason + "]"}));
  EXPECT_EQ(ListDir("."), std::vector<std::string>{});
  EXPECT_TRUE(fetched.nameList.empty());
}

// Open descriptors follow the running transfers, not the day's files: a
// transfer that waits for its turn holds no file, and one that ended has
// closed its own.
TEST_F(FetchFiles, DescriptorsFollowTheRunningTransfers) {
  const auto openDescriptors = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  };
  constexpr int kFiles = 200;
  constexpr int kCap = 4;
  std::atomic<int> most{0};
  RawServer server([&](const std::string& head) {
    int now = openDescriptors();
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    return RawReply{Reply(200, Gzip(path)), RawReply::Then::kKeepOpen};
  });
  const int before = openDescriptors();
  DayPlan plan;
  for (int i = 0; i < kFiles; ++i) {
    plan.fetches.push_back({server.url("/f" + std::to_string(i) + ".gz"), "f" + std::to_string(i) + ".gz"});
  }
  platform::TransferSettings settings = Fast();
  settings.maxConnections = kCap;
  Fetched fetched;
  Logged([&] { fetched = fetch(plan, settings); });
  EXPECT_EQ(fetched.nameList.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(ListDir(".").size(), static_cast<size_t>(kFiles));
  // Each running transfer: a socket and a file on this side, a socket on
  // the server's; a few of libcurl's own; one for each worker inflating.
  EXPECT_LE(most.load(), before + 3 * kCap + 8 + 2) << before;
  // Nothing is left open on this side; the server closes its side of each
  // connection once it sees the close, a moment later.
  int now = openDescriptors();
  for (int i = 0; i < 500 && now != before; ++i) {
    std::this_thread::sleep_for(10ms);
    now = openDescriptors();
  }
  EXPECT_EQ(now, before);
}

}  // namespace
}  // namespace cdnlog::cdnmanagement
