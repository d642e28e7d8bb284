// A day's listing through the built binary: every page of a long one, and
// the listing call tried again while what stops it may pass.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "end_to_end.h"

namespace {

using namespace e2e;

constexpr char kDay[] = "2015-01-01";
constexpr char kDayFile[] = "www.example.com_2015_01_01";

// Serves `n` small log files for kDay; returns what the day file must hold.
class Listing : public EndToEnd {
 protected:
  std::string serveDay(int n) {
    std::string all;
    for (int i = 0; i < n; ++i) {
      const std::string text = logText("f" + std::to_string(i), 3);
      serve(kDay, std::string(kDayFile) + "_0" + std::to_string(i) + "00_0" + std::to_string(i + 1) + "00.gz",
            Gzip(text));
      all += text;
    }
    return all;
  }

  // The lines of a run that start with `prefix`, without their time stamps,
  // and with the count of a cut body's missing bytes as N (it depends on the
  // listing's length).
  static std::vector<std::string> linesStartingWith(const std::string& out, const std::string& prefix) {
    static const std::regex kMissing("transfer closed with [0-9]+ bytes");
    std::vector<std::string> found;
    for (const auto& l : LogTails(out)) {
      if (l.rfind(prefix, 0) == 0) found.push_back(std::regex_replace(l, kMissing, "transfer closed with N bytes"));
    }
    return found;
  }
};

TEST_F(Listing, EveryPageOrNothing) {
  // A page of a listing as the tests write it, of files that do not exist.
  const auto page = [](int number, int total, const std::vector<std::string>& names) {
    std::string s = R"({"PageNumber":)" + std::to_string(number) + R"(,"PageSize":2,"TotalCount":)" +
                    std::to_string(total) + R"(,"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[)";
    for (size_t i = 0; i < names.size(); ++i) {
      s += std::string(i ? "," : "") + R"({"LogName":")" + names[i] + R"(","LogPath":"127.0.0.1:1/)" + names[i] +
           R"(","LogSize":1})";
    }
    return s + "]}}}";
  };
  struct Case {
    const char* what;
    int pageSize;                              // the service's, 0: no pages
    std::vector<fakecloud::ApiFault> faults;   // met by the calls
    std::vector<std::string> replies;          // forced replies, for the calls in turn
    int exitCode;
    size_t calls;
    std::vector<std::string> retries;          // the retry lines
    std::string unreadable;                    // the listing's error, "" when it is whole
  };
  const std::string retry = std::string("[INFO] [Retrying listing of ") + kDay + " (attempt 2 of 4): ";
  const std::vector<Case> cases = {
      {"three pages", 2, {}, {}, 0, 3, {}, ""},
      {"a page that fails, then passes", 2,
       {fakecloud::ApiFault::Status(503, "<html>busy</html>").OnPage(2)}, {}, 0, 4,
       {retry + "page 2: the server answered 503 Service Unavailable]"}, ""},
      {"a reply without TotalCount is the whole listing", 0, {}, {}, 0, 1, {}, ""},
      {"TotalCount never reached", 0, {}, {page(1, 3, {"x_1_2.gz", "y_2_3.gz"}), page(2, 3, {})}, 3, 2, {},
       "the listing counts 3 files, but its 2 pages gave 2"},
  };
  const std::string want = serveDay(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(work_.path());
    std::filesystem::create_directories(work_.path());
    server_->ClearRequests();
    server_->SetApiPageSize(c.pageSize);
    for (const auto& f : c.faults) server_->PushApiFault(f);
    for (const auto& body : c.replies) server_->PushApiReply(200, body);
    TempDir reports;
    std::vector<std::string> a = args(kDay);
    a.insert(a.begin(), {"-report", reports.file("run.json")});

    const auto r = run(a);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(server_->apiRequests().size(), c.calls);
    EXPECT_EQ(linesStartingWith(r.out, "[INFO] [Retrying listing"), c.retries) << r.out;
    const auto report = nlohmann::json::parse(ReadFile(reports.file("run.json")));
    if (c.unreadable.empty()) {
      EXPECT_EQ(errorLines(r.out), std::vector<std::string>{}) << r.out;
      EXPECT_EQ(ReadFile(work(kDayFile)), want);
      EXPECT_TRUE(report["days"][0]["listing_error"].is_null());
    } else {
      // One line says why; nothing of the day is fetched; the day is
      // reported as one whose listing could not be read.
      const std::string why = "Cannot read the listing of " + std::string(kDay) + ": " + c.unreadable;
      EXPECT_EQ(errorLines(r.out),
                (std::vector<std::string>{"[ERROR] [" + why + "]",
                                          incomplete(std::string(kDay) + " (listing unreadable)")}));
      EXPECT_EQ(server_->requests().size(), c.calls);  // no file asked
      EXPECT_EQ(ListDir(work_.path()), std::vector<std::string>{});
      EXPECT_EQ(report["days"][0]["listing_error"], c.unreadable);
      EXPECT_EQ(report["days"][0]["complete"], false);
    }
  }
}

TEST_F(Listing, TheCallIsTriedAgainSignedAfresh) {
  using fakecloud::ApiFault;
  struct Case {
    const char* what;
    std::vector<ApiFault> faults;
    int exitCode;
    size_t calls;
    std::vector<std::string> lines;  // the retry lines, then the [ERROR] lines
  };
  // (Faults on every attempt, and the fatal line after them: e2e_test.cpp.)
  const std::string retry = std::string("[INFO] [Retrying listing of ") + kDay + " (attempt ";
  const std::string cut = "transfer closed with N bytes remaining to read";
  const std::vector<Case> cases = {
      {"503 with an error record",
       {ApiFault::ErrorRecord(503, "ServiceUnavailable", "The request has failed due to a temporary failure.")}, 0,
       2, {retry + "2 of 4): ServiceUnavailable: The request has failed due to a temporary failure.]"}},
      {"Throttling.User",
       {ApiFault::ErrorRecord(400, "Throttling.User", "Request was denied due to user flow control.")}, 0, 2,
       {retry + "2 of 4): Throttling.User: Request was denied due to user flow control.]"}},
      {"a cut reply", {ApiFault::CutBody(0)}, 0, 2, {retry + "2 of 4): " + cut + "]"}},
      {"InvalidParameter", {ApiFault::ErrorRecord(400, "InvalidParameter", "The specified parameter is not valid.")},
       1, 1, {"[ERROR] [InvalidParameter: The specified parameter is not valid.]"}},
  };
  const std::string want = serveDay(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(work_.path());
    std::filesystem::create_directories(work_.path());
    server_->ClearRequests();
    for (const auto& f : c.faults) server_->PushApiFault(f);

    const auto r = run(args(kDay));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    std::vector<std::string> lines = linesStartingWith(r.out, "[INFO] [Retrying listing");
    for (const auto& e : linesStartingWith(r.out, "[ERROR]")) lines.push_back(e);
    EXPECT_EQ(lines, c.lines) << r.out;
    if (c.exitCode == 0) {
      EXPECT_EQ(ReadFile(work(kDayFile)), want);
    }

    // Each attempt a call of its own, signed afresh: the service took every
    // one (it refuses a nonce it has seen, and the cut reply's was used).
    const auto calls = server_->apiRequests();
    ASSERT_EQ(calls.size(), c.calls);
    std::set<std::string> nonces;
    for (const auto& call : calls) {
      EXPECT_EQ(call.verdict, "");
      nonces.insert(call.param("SignatureNonce"));
    }
    EXPECT_EQ(nonces.size(), calls.size());
  }
}

}  // namespace
