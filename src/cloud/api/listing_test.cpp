/*
 * Checks which answers are worth another attempt, and how pages become one whole listing or one
 * error. RetryReason is fed hand-made answers; GetListing runs against a local fake service that
 * serves a directory tree, except where a test has pushed replies or faults for the next calls.
 * The reply is flattened to text by names() and compared, along with the calls the service
 * recorded or the retry lines that were logged where these matter.
 */
#include "cloud/api/listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fakecloud/fakecloud.h"
#include "support/support.h"

namespace cdnlog::cloud::api {
namespace {

using response::DescribeCdnDomainLogsResponse;
using response::ErrorResponse;
using std::chrono::milliseconds;
using testing_support::Logged;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kId[] = "test-id";
constexpr char kSecret[] = "test-secret";
constexpr char kDomain[] = "www.example.com";
constexpr char kDay[] = "2015-01-01";

Answer replied(int status, Reply reply) {
  Answer a;
  a.status = status;
  a.reply = std::move(reply);
  return a;
}
Answer record(int status, const std::string& code) {
  return replied(status, Reply{ErrorResponse{"r", "h", code, "why"}, std::nullopt});
}
// Takes mayPass apart from the outcome because the outcome alone does not decide: two cases below
// share kSendFailed, and only the one with mayPass set gives a reason.
Answer failed(Answer::Outcome outcome, bool mayPass, const std::string& message) {
  Answer a;
  a.outcome = outcome;
  a.mayPass = mayPass;
  a.failure = Error(message);
  return a;
}

TEST(RetryReason, WhatMayPassIsTriedAgain) {
  using Outcome = Answer::Outcome;
  const Reply html{ErrorResponse{}, Error("HTTP 503 Service Unavailable: invalid character '<'")};
  const Reply empty{ErrorResponse{}, std::nullopt};  // {} or null: no record in it
  const Reply listing{DescribeCdnDomainLogsResponse{}, std::nullopt};
  struct Case {
    const char* what;
    Answer answer;
    std::optional<std::string> reason;
  };
  // A record's Code decides before the status does: Throttling.User is retried even under 200, and
  // a wrong key is not, even under 503 or 429. A suffix counts only after a full stop, so
  // Throttling.User matches and ThrottlingRule.Invalid does not. A failure's reason is its message
  // without the leading "GET URL: ".
  const Case cases[] = {
      {"refused", failed(Outcome::kSendFailed, true, "GET http://127.0.0.1:1/: Connection refused"),
       "Connection refused"},
      {"cut", failed(Outcome::kReadFailed, true, "GET http://h/: transfer closed with 9 bytes remaining to read"),
       "transfer closed with 9 bytes remaining to read"},
      {"a redirect gone wrong", failed(Outcome::kSendFailed, false, "GET http://h/: stopped after 9 redirects"),
       std::nullopt},
      {"503 page", replied(503, html), "the server answered 503 Service Unavailable"},
      {"503 without a record", replied(503, empty), "the server answered 503 Service Unavailable"},
      {"501", replied(501, html), "the server answered 501 Not Implemented"},
      {"429", replied(429, html), "the server answered 429 Too Many Requests"},
      {"408", replied(408, html), "the server answered 408 Request Timeout"},
      {"404 page", replied(404, html), std::nullopt},
      {"a listing", replied(200, listing), std::nullopt},
      {"Throttling", record(400, "Throttling"), "Throttling: why"},
      {"Throttling.User under 200", record(200, "Throttling.User"), "Throttling.User: why"},
      {"ServiceUnavailable", record(503, "ServiceUnavailable"), "ServiceUnavailable: why"},
      {"InternalError", record(500, "InternalError"), "InternalError: why"},
      {"a code that only begins like one", record(400, "ThrottlingRule.Invalid"), std::nullopt},
      {"InvalidParameter", record(400, "InvalidParameter"), std::nullopt},
      {"a wrong key under 503", record(503, "InvalidAccessKeyId.NotFound"), std::nullopt},
      {"a wrong key under 429", record(429, "SignatureDoesNotMatch"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RetryReason(c.answer), c.reason);
  }
}

// GetListing against a local fake service, with waits of a few
// milliseconds.
class GetListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string day = root_.path() + "/" + kDomain + "/" + kDay;
    std::filesystem::create_directories(day);
    // Five files, so that a page size of 2 leaves a last page that is not full.
    for (const char* name : {"a_1_2.gz", "b_2_3.gz", "c_3_4.gz", "d_4_5.gz", "e_5_6.gz"}) {
      WriteFile(day + "/" + name, name);
    }
    server_ = std::make_unique<fakecloud::Server>(fakecloud::Options{root_.path(), kId, kSecret, 0});
    // A fatal failure here makes gtest skip the test body but still call TearDown, which needs
    // server_ to be set already.
    ASSERT_EQ(server_->Start(), std::nullopt);
    req_ = NewDescribeCdnDomainLogsRequest(server_->host(), server_->port(), kDomain, kDay);
    req_->SetAppInfo(kId, kSecret);
    // Three waits mean four attempts for a call. With the default spread of 0.2 each lasts 4 to 6
    // ms.
    settings_.retryDelays = {milliseconds(5), milliseconds(5), milliseconds(5)};
    settings_.retryAfterCeiling = milliseconds(300);
  }
  void TearDown() override { server_->Stop(); }

  // The names a reply lists, or the error it carries.
  static std::string names(const Reply& reply) {
    // The error is looked at first because a reply that carries one still holds a record, which
    // would otherwise be reported in its place.
    if (reply.err) return "error: " + reply.err->message;
    if (const auto* e = std::get_if<ErrorResponse>(&reply.record)) return "error reply: " + e->Code;
    std::string all;
    for (const auto& item :
         std::get<DescribeCdnDomainLogsResponse>(reply.record).DomainLogModel.DomainLogDetails.DomainLogDetail) {
      all += (all.empty() ? "" : " ") + item.LogName;
    }
    return all;
  }

  // Declared before the server, so destroyed after it: the tree outlasts the server that reads it.
  TempDir root_;
  std::unique_ptr<fakecloud::Server> server_;
  std::unique_ptr<DescribeCdnDomainLogsRequest> req_;
  ListingSettings settings_;
};

TEST_F(GetListingTest, AsksEveryPageOnceInOrder) {
  // Five files at two a page come as 2, 2 and 1, hence the three calls below.
  server_->SetApiPageSize(2);
  Reply reply;
  const auto lines = Logged([&] { reply = GetListing(*req_, settings_); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(names(reply), "a_1_2.gz b_2_3.gz c_3_4.gz d_4_5.gz e_5_6.gz");
  const auto calls = server_->apiRequests();
  ASSERT_EQ(calls.size(), 3u);
  // The first call is the plain one; the others name their page and the
  // size the first reply gave. Each is signed afresh, and passed.
  EXPECT_FALSE(calls[0].hasParam("PageNumber"));
  EXPECT_FALSE(calls[0].hasParam("PageSize"));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].param("PageNumber"), std::to_string(i + 1));
    EXPECT_EQ(calls[i].param("PageSize"), "2");
  }
  for (const auto& c : calls) EXPECT_EQ(c.verdict, "");
  // The request asks the first page again for the next day.
  EXPECT_FALSE(req_->getAppParams().count("PageNumber"));
}

// Replies the fake service's tree cannot give: pages that overlap, counts
// that do not add up.
TEST_F(GetListingTest, PagesAreJoinedByNameOrRefused) {
  const auto page = [](int64_t number, int64_t size, int64_t total, const std::vector<std::string>& items) {
    std::string s = R"({"PageNumber":)" + std::to_string(number) + R"(,"PageSize":)" + std::to_string(size) +
                    R"(,"TotalCount":)" + std::to_string(total) +
                    R"(,"DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[)";
    for (size_t i = 0; i < items.size(); ++i) {
      s += std::string(i ? "," : "") + R"({"LogName":")" + items[i] + R"(","LogPath":"h/)" + items[i] + R"("})";
    }
    return s + "]}}}";
  };
  struct Case {
    const char* what;
    std::vector<std::string> replies;  // for the calls in turn
    std::string want;                  // names(), or its error
    size_t calls;
  };
  // In the first case two of three files have come after page 1, so page 2 is asked; its b is
  // dropped as known, and a, b, c, d meet the new count of 4. Names are compared across pages
  // only, which is why a stays twice in the second. The page bound is count / size + 1 in whole
  // numbers: 5 / 2 + 1 = 3, and 3 / 2 + 1 = 2, where the listing fails with two files instead of
  // asking for a third page.
  const std::vector<Case> cases = {
      {"a file added ahead of page 2 moves b onto it", {page(1, 2, 3, {"a", "b"}), page(2, 2, 4, {"b", "c", "d"})},
       "a b c d", 2},
      {"a name twice on one page is the plan's to judge", {page(1, 3, 3, {"a", "a", "b"})}, "a a b", 1},
      {"count not reached", {page(1, 2, 5, {"a", "b"}), page(2, 2, 5, {"c", "d"}), page(3, 2, 5, {})},
       "error: the listing counts 5 files, but its 3 pages gave 4", 3},
      {"a page with nothing new ends it", {page(1, 2, 5, {"a", "b"}), page(1, 2, 5, {"a", "b"})},
       "error: the listing counts 5 files, but its 2 pages gave 2", 2},
      {"no page size", {page(1, 0, 5, {"a", "b"})},
       "error: the listing counts 5 files, its first page gives 2, and no page size to ask the others by", 1},
      {"a count past the most", {page(1, 2, 1000001, {"a", "b"})},
       "error: the listing counts 1000001 files, more than 1000000", 1},
      {"at most count / size + 1 pages", {page(1, 2, 3, {"a"}), page(2, 2, 3, {"b"})},
       "error: the listing counts 3 files, but its 2 pages gave 2", 2},
      {"an error record on page 2", {page(1, 2, 3, {"a", "b"}), R"({"Code":"InvalidParameter","Message":"no"})"},
       "error: page 2: InvalidParameter: no", 2},
      {"an error record on page 1 is the call's reply", {R"({"Code":"InvalidParameter","Message":"no"})"},
       "error reply: InvalidParameter", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes the number of calls checked below that of this case alone.
    server_->ClearRequests();
    for (const std::string& body : c.replies) server_->PushApiReply(200, body);
    // The same request serves every case, which works because GetListing leaves it asking the
    // first page again, after an error too.
    const Reply reply = GetListing(*req_, settings_);
    EXPECT_EQ(names(reply), c.want);
    EXPECT_EQ(server_->apiRequests().size(), c.calls);
  }

  // The pages' bodies together are bounded too (here 1 MiB; each page
  // alone is far below base::kMaxReplyBytes).
  settings_.maxListingBytes = 1 << 20;
  // 600 << 10 is 614400 bytes: one page stays under the 1048576 allowed, two make more than
  // 1228800 and go past it.
  const std::string padding = R"("RequestId":")" + std::string(600 << 10, 'r') + R"(",)";
  // The padding follows a brace of its own, so substr(1) drops the one page() wrote. A size of 1
  // and a count of 3 make GetListing ask for page 2.
  server_->PushApiReply(200, "{" + padding + page(1, 1, 3, {"a"}).substr(1));
  server_->PushApiReply(200, "{" + padding + page(2, 1, 3, {"b"}).substr(1));
  EXPECT_EQ(names(GetListing(*req_, settings_)), "error: the listing's pages together are larger than 1 MiB");
}

TEST_F(GetListingTest, RetryAfterIsHonouredUpToTheCeiling) {
  struct Case {
    const char* retryAfter;
    milliseconds atLeast;  // the schedule's own wait is 5 ms
  };
  // The ceiling lies between the two waits asked for: 1 second is under it and is waited in full,
  // 3600 seconds are cut down to it.
  settings_.retryAfterCeiling = milliseconds(1'500);
  const Case cases[] = {{"1", milliseconds(1'000)}, {"3600", milliseconds(1'500)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    // One fault only, so the second attempt gets the day's real listing and one retry line is
    // logged.
    server_->PushApiFault(fakecloud::ApiFault::ErrorRecord(503, "Throttling", "slow down", c.retryAfter));
    const auto start = std::chrono::steady_clock::now();
    Reply reply;
    const auto lines = Logged([&] { reply = GetListing(*req_, settings_); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(names(reply), "a_1_2.gz b_2_3.gz c_3_4.gz d_4_5.gz e_5_6.gz");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, std::chrono::seconds(30));  // not the hour it asked
  }
}

// After the last attempt the answer is what the one call would have made of
// it; a later page's failure is the listing's.
TEST_F(GetListingTest, TheLastAttemptIsTakenAsItIs) {
  using fakecloud::ApiFault;
  struct Case {
    const char* what;
    // At 0 the day comes on one page, so the faults meet page 1; at 2 the first page succeeds and
    // they meet page 2.
    int pageSize;
    ApiFault fault;  // met by four calls in a row
    std::string want;
    std::string retry;  // the reason of the three retry lines
  };
  // The start of a failed call's message. The final error keeps it, while the retry line gives
  // only the cause after it.
  const std::string endpoint = "GET http://" + server_->hostPort() + "/: ";
  const std::vector<Case> cases = {
      {"a 503 page", 0, ApiFault::Status(503, "<html>busy</html>"),
       "error: HTTP 503 Service Unavailable: invalid character '<' looking for beginning of value",
       "the server answered 503 Service Unavailable"},
      {"a throttled service", 0, ApiFault::ErrorRecord(400, "Throttling.User", "denied"),
       "error reply: Throttling.User", "Throttling.User: denied"},
      {"page 2 without a reply", 2, ApiFault::NoReply().OnPage(2),
       "error: page 2: " + endpoint + "Empty reply from server", "page 2: Empty reply from server"},
      {"page 2 throttled", 2, ApiFault::ErrorRecord(503, "Throttling", "denied").OnPage(2),
       "error: page 2: Throttling: denied", "page 2: Throttling: denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->ClearRequests();
    server_->SetApiPageSize(c.pageSize);
    for (int i = 0; i < 4; ++i) server_->PushApiFault(c.fault);
    Reply reply;
    const auto lines = Logged([&] { reply = GetListing(*req_, settings_); });
    EXPECT_EQ(names(reply), c.want);
    std::vector<std::string> retries;
    // Counts from 2: a line announces the attempt about to be made, so the first has none and the
    // fourth failure adds none.
    for (int n = 2; n <= 4; ++n) {
      retries.push_back("[INFO] [Retrying listing of 2015-01-01 (attempt " + std::to_string(n) + " of 4): " +
                        c.retry + "]");
    }
    EXPECT_EQ(lines, retries);
    // Without paging there are four attempts at the one page; with two files a page it is one call
    // for page 1 and four for page 2.
    EXPECT_EQ(server_->apiRequests().size(), c.pageSize == 0 ? 4u : 5u);
  }
}

}  // namespace
}  // namespace cdnlog::cloud::api
