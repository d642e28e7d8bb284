/*
 * Checks single signed calls from end to end, the address they go to, and the failures that end
 * the process. The fixture starts a local fake service over a small tree; a test may push a reply
 * to be given instead of the real listing, then calls GetResponse and looks at the decoded reply,
 * the calls the service recorded, or both. The death tests let a child process make the call and
 * read its log line from a file afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/api/DescribeCdnDomainLogsRequest.h"
#include "fakecloud/fakecloud.h"
#include "support/support.h"

namespace cdnlog::cloud::api {
namespace {

using response::DescribeCdnDomainLogsResponse;
using response::ErrorResponse;
using testing_support::Logged;
using testing_support::LogTails;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kId[] = "test-id";
constexpr char kSecret[] = "test-secret";
constexpr char kDomain[] = "www.example.com";
constexpr char kDay[] = "2015-01-01";

// GetResponse against a local fake service holding one day of two files.
class GetResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string day = root_.path() + "/" + kDomain + "/" + kDay;
    std::filesystem::create_directories(day);
    // The contents differ in length, 4 and 2 bytes, so that one file's LogSize cannot pass for the
    // other's.
    WriteFile(day + "/a_1_2.gz", "aaaa");
    WriteFile(day + "/b_2_3.gz", "bb");
    server_ = std::make_unique<fakecloud::Server>(fakecloud::Options{root_.path(), kId, kSecret, 0});
    ASSERT_EQ(server_->Start(), std::nullopt);
    req_ = NewDescribeCdnDomainLogsRequest(server_->host(), server_->port(), kDomain, kDay);
    req_->SetAppInfo(kId, kSecret);
    // A request as built uses https, as the first case of the RequestUrl test shows; the local
    // service is called over plain http.
    req_->SetTransport("http", {});
  }
  void TearDown() override { server_->Stop(); }

  TempDir root_;
  std::unique_ptr<fakecloud::Server> server_;
  std::unique_ptr<DescribeCdnDomainLogsRequest> req_;
};

TEST_F(GetResponseTest, SignedCallListsTheDay) {
  const Reply reply = req_->GetResponse();
  ASSERT_FALSE(reply.err) << reply.err->message;
  // Null when the record is an ErrorResponse, so the fatal check must come before the first use.
  const auto* ok = std::get_if<DescribeCdnDomainLogsResponse>(&reply.record);
  ASSERT_NE(ok, nullptr);
  const auto& items = ok->DomainLogModel.DomainLogDetails.DomainLogDetail;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].LogName, "a_1_2.gz");
  EXPECT_EQ(items[0].LogPath, server_->hostPort() + "/logs/www.example.com/2015-01-01/a_1_2.gz");
  EXPECT_EQ(items[0].LogSize, 4);
  EXPECT_EQ(items[1].LogName, "b_2_3.gz");
  EXPECT_EQ(ok->DomainLogModel.DomainName, kDomain);

  // The exact call that went out: every parameter, and a signature the
  // service accepted.
  const auto calls = server_->apiRequests();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.verdict, "");
  EXPECT_EQ(c.path, "/");
  // The twelve named below and no other: a plain call carries no paging parameters.
  EXPECT_EQ(c.query.size(), 12u);
  EXPECT_EQ(c.param("Format"), "json");
  EXPECT_EQ(c.param("SignatureVersion"), "1.0");
  EXPECT_EQ(c.param("SignatureMethod"), "HMAC-SHA1");
  EXPECT_EQ(c.param("partner_id"), "1.0");
  EXPECT_EQ(c.param("Version"), "2014-11-11");
  EXPECT_EQ(c.param("Action"), "DescribeCdnDomainLogs");
  EXPECT_EQ(c.param("accessKeyId"), kId);
  EXPECT_EQ(c.param("DomainName"), kDomain);
  EXPECT_EQ(c.param("LogDay"), kDay);
  EXPECT_EQ(c.param("SignatureNonce").size(), 32u);
  EXPECT_EQ(c.param("TimeStamp").size(), 20u);
  // A SHA-1 digest is 20 bytes; Base64 makes 4 characters of every 3 bytes begun, so 7 groups and
  // 28 characters.
  EXPECT_EQ(c.param("Signature").size(), 28u);
}

TEST_F(GetResponseTest, TwoCallsDifferInNonceAndSignatureOnly) {
  ASSERT_FALSE(req_->GetResponse().err);
  ASSERT_FALSE(req_->GetResponse().err);  // the service refuses a reused nonce
  const auto calls = server_->apiRequests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].verdict, "");
  EXPECT_NE(calls[0].param("SignatureNonce"), calls[1].param("SignatureNonce"));
  // The nonce is one of the signed parameters, so a new nonce is enough to change the signature.
  EXPECT_NE(calls[0].param("Signature"), calls[1].param("Signature"));
}

TEST_F(GetResponseTest, ReservedAndNonAsciiParametersArriveIntact) {
  // One character of each troublesome kind: separators of a query, the escape sign itself, a
  // letter of two UTF-8 bytes, and ~, which stays as it is. The letter becomes %C3%A9, byte by
  // byte.
  const std::string day = "2015-01-01 & x=y+%/\xC3\xA9*~";
  req_->SetLogParams(kDomain, day);
  const Reply reply = req_->GetResponse();
  const auto calls = server_->apiRequests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].param("LogDay"), day);
  // The signature verified; the service then refuses "/" in a day name.
  EXPECT_EQ(calls[0].verdict, "InvalidParameter");
  // Looks at the raw target because other spellings can decode to the same day: a bare * would
  // pass the check of LogDay above, yet differ from the encoding that was signed.
  EXPECT_NE(calls[0].target.find("LogDay=2015-01-01%20%26%20x%3Dy%2B%25%2F%C3%A9%2A~"),
            std::string::npos)
      << calls[0].target;
}

TEST_F(GetResponseTest, RepliesDecodedByStatus) {
  const std::string longBody = R"({"RequestId":")" + std::string(5000, 'r') + R"("})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool wantError;          // the record is an ErrorResponse
    std::string code;        // its Code
    std::string decodeError; // non-empty: the decoding error, exactly
  };
  // The status picks the record type, 403 and 500 giving an ErrorResponse and 308 a listing, with
  // one exception: under 200, a Code whose DomainLogModel is absent or null makes an error reply.
  // The last case has both, and stays a listing. A body that cannot be decoded sets the error
  // beside a record of the type its status calls for.
  const std::vector<Case> cases = {
      {"403 JSON error", 403, R"({"RequestId":"r","HostId":"h","Code":"Forbidden","Message":"no"})",
       true, "Forbidden", ""},
      {"500 HTML", 500, "<html>oops</html>", true, "",
       "HTTP 500 Internal Server Error: invalid character '<' looking for beginning of value"},
      {"200 empty", 200, "", false, "", "HTTP 200 OK: unexpected end of JSON input"},
      {"200 long", 200, longBody, false, "", ""},
      {"308 is a final reply", 308, "null", false, "", ""},
      // An error record under a success status is an error reply, not an
      // empty day; an empty object or null is an empty listing.
      {"200 error record", 200, R"({"Code":"Throttling.User","Message":"Request was denied."})", true,
       "Throttling.User", ""},
      {"200 error record, keys in any case", 200, R"({"code":"Throttling","DomainLogModel":null})", true,
       "Throttling", ""},
      {"200 empty object", 200, "{}", false, "", ""},
      {"200 null", 200, "null", false, "", ""},
      {"200 listing beside a Code", 200,
       R"({"Code":"x","DomainLogModel":{"DomainLogDetails":{"DomainLogDetail":[]}}})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->PushApiReply(c.status, c.body);
    Reply reply;
    const auto lines = Logged([&] { reply = req_->GetResponse(); });
    EXPECT_EQ(std::holds_alternative<ErrorResponse>(reply.record), c.wantError);
    // std::get throws on the wrong alternative, so the Code is read only where an ErrorResponse is
    // expected.
    if (c.wantError) {
      EXPECT_EQ(std::get<ErrorResponse>(reply.record).Code, c.code);
    }
    // The call logs nothing: a decoding error is the caller's to log, once.
    EXPECT_TRUE(lines.empty());
    if (c.decodeError.empty()) {
      EXPECT_FALSE(reply.err) << reply.err->message;
    } else {
      ASSERT_TRUE(reply.err);
      EXPECT_EQ(reply.err->message, c.decodeError);
    }
    // All 5000 characters must arrive, so a body cut short anywhere would show.
    if (c.name == "200 long") {
      EXPECT_EQ(std::get<DescribeCdnDomainLogsResponse>(reply.record).RequestId,
                std::string(5000, 'r'));
    }
  }
}

TEST_F(GetResponseTest, ABodyPastTheLimitIsRefusedUnread) {
  // The limit lowered to 1000 bytes; the real one is 256 MiB.
  req_->SetMaxReplyBytes(1000);
  // The text around the value is 16 bytes, 14 before it and 2 after, which makes the body exactly
  // 1000.
  const std::string atLimit = R"({"RequestId":")" + std::string(1000 - 16, 'r') + R"("})";
  ASSERT_EQ(atLimit.size(), 1000u);
  // A space after the closing brace is legal JSON, so nothing but the length can cause the
  // refusal.
  const std::string past = atLimit + " ";
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool gzip;
    std::string error;  // "" for none
  };
  const std::vector<Case> cases = {
      {"at the limit", 200, atLimit, false, ""},
      {"one byte past it", 200, past, false,
       "HTTP 200 OK: the reply is larger than 1000 bytes; nothing of it is decoded"},
      // The limit counts the decoded bytes: a small gzip body that inflates
      // past it is refused too.
      {"gzip-encoded, inflating past it", 200, R"({"RequestId":")" + std::string(100000, 'r') + R"("})", true,
       "HTTP 200 OK: the reply is larger than 1000 bytes; nothing of it is decoded"},
      {"an error status", 503, past, false,
       "HTTP 503 Service Unavailable: the reply is larger than 1000 bytes; nothing of it is decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetApiGzip(c.gzip);
    server_->PushApiReply(c.status, c.body);
    Reply reply;
    const auto lines = Logged([&] { reply = req_->GetResponse(); });
    EXPECT_TRUE(lines.empty());
    // A refused body still gets the record type of its status: ErrorResponse for 503, a listing
    // for 200.
    EXPECT_EQ(std::holds_alternative<ErrorResponse>(reply.record), c.status >= 400);
    if (c.error.empty()) {
      EXPECT_FALSE(reply.err) << reply.err->message;
      EXPECT_EQ(std::get<DescribeCdnDomainLogsResponse>(reply.record).RequestId, std::string(1000 - 16, 'r'));
    } else {
      ASSERT_TRUE(reply.err);
      EXPECT_EQ(reply.err->message, c.error);
    }
  }
}

TEST_F(GetResponseTest, GzipEncodedReplyAndRedirectsReadAsPlain) {
  server_->SetApiGzip(true);
  server_->SetApiRedirects(9, 307);
  const Reply reply = req_->GetResponse();
  ASSERT_FALSE(reply.err) << reply.err->message;
  const auto& ok = std::get<DescribeCdnDomainLogsResponse>(reply.record);
  EXPECT_EQ(ok.DomainLogModel.DomainLogDetails.DomainLogDetail.size(), 2u);
  // Nine redirects and the call that is answered at last: each hop is recorded as a request.
  EXPECT_EQ(server_->apiRequests().size(), 10u);
}

TEST(RequestUrl, TheSchemeAndThePortUnlessItIs80) {
  struct Case {
    std::string scheme;  // "": as built
    int32_t port;
    std::string url;
  };
  // The port is left out for 80 alone, whatever the scheme, so https with 443 still spells it out.
  // An empty scheme skips SetTransport and shows that https is the default.
  const std::vector<Case> cases = {
      {"", 80, "https://api.example.net/?A=b%20c"},
      {"https", 8443, "https://api.example.net:8443/?A=b%20c"},
      {"https", 443, "https://api.example.net:443/?A=b%20c"},
      {"http", 80, "http://api.example.net/?A=b%20c"},
      {"http", 8080, "http://api.example.net:8080/?A=b%20c"},
  };
  for (const Case& c : cases) {
    auto req = NewDescribeCdnDomainLogsRequest("api.example.net", c.port, "d", "x");
    if (!c.scheme.empty()) req->SetTransport(c.scheme, {});
    EXPECT_EQ(req->requestUrl({{"A", "b c"}}), c.url);
  }
}

// The fatal paths end the process; their one line goes to standard output,
// which the dying child sends to a file for the test to read.
void runToFile(const std::string& path, const std::function<void()>& body) {
  // Truncates, so the file holds this run's output only. dup2 then redirects standard output for
  // the rest of the process, so this belongs only in the child of a death test: in the test
  // process itself it would swallow all later output.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  // Expected not to return: if it does, the child has not exited by itself and EXPECT_EXIT fails.
  body();
}

TEST(GetResponseDeathTest, NonceFailureIsFatal) {
  TempDir dir;
  const std::string out = dir.file("out");
  auto req = NewDescribeCdnDomainLogsRequest("127.0.0.1", 1, "d", "x");
  // Puts a failing source in place of the random bytes, so the call ends at the nonce and nothing
  // has to listen on port 1.
  req->SetRandomSource([](unsigned char*, size_t) -> MaybeError { return Error("no entropy"); });
  // The empty pattern matches any standard error; the message is looked for in the file, which the
  // parent reads once the child is gone.
  EXPECT_EXIT(runToFile(out, [&] { req->GetResponse(); }), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(LogTails(ReadFile(out)),
            std::vector<std::string>{"[ERROR] [occured error when generate uid: no entropy]"});
}

// A request type that names no API of its own.
class NamelessRequest : public iBase, public base {
 public:
  // iBase stands first in the list of bases, so it is already constructed when this is handed to
  // base.
  NamelessRequest() : base(this, "127.0.0.1", 1) {}
  Reply jsonUnmarshal(std::string_view) override { return {}; }
  Params getAppParams() const override { return {}; }
};

TEST(GetResponseDeathTest, MissingApiNameIsFatal) {
  TempDir dir;
  const std::string out = dir.file("out");
  NamelessRequest req;
  EXPECT_EXIT(runToFile(out, [&] { req.GetResponse(); }), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(LogTails(ReadFile(out)),
            std::vector<std::string>{
                "[ERROR] [You must implement 'getApiName() string' for your own api]"});
}

}  // namespace
}  // namespace cdnlog::cloud::api
