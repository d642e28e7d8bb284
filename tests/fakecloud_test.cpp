// fakecloud, the local service that every network test relies on: that it
// accepts exactly the correctly signed calls, lists and serves the files it
// should, and that each knob misbehaves the way it says.
#include "fakecloud/fakecloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace fakecloud {
namespace {

using nlohmann::json;
using testing_support::Gunzip;
using testing_support::Gzip;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Several tests spell the domain and day out in paths such as "/logs/example.com/2015-01-01/a.gz",
// so a change to these constants must be carried into those literals too.
constexpr char kId[] = "test-key-id";
constexpr char kSecret[] = "test-secret";
constexpr char kDomain[] = "example.com";
constexpr char kDay[] = "2015-01-01";

// A reply as it came over the wire: head and body split, nothing decoded.
struct RawReply {
  // Runs up to and including the CRLF of the last header line, so a search for "Name: value\r\n"
  // also matches when that header comes last. A reply without a blank line lands here whole, with
  // an empty body.
  std::string head;
  std::string body;
};

// Sends `request` as it is to 127.0.0.1:port and reads until the server
// closes the connection (at most 10 s of silence).
RawReply rawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // When this timeout passes, recv returns -1 and ends the read loop just as a close does, so a
  // caller gets whatever had arrived and can't tell the two apart.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would kill
  // the test program. A failed connect or a short send skips the reading and gives an empty reply.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return {all, ""};
  // For "A: 1\r\n\r\nxy" the split is at 4: the head takes 6 characters, "A: 1\r\n", and the body
  // starts at 8 with "xy".
  return {all.substr(0, split + 2), all.substr(split + 4)};
}

// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket() itself failed, the condition is false and the -1 it returned is passed on below.
  // The caller owns a descriptor it gets and must close it.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls `done` every 10 ms for up to 10 s; says whether it came true.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, so that a condition that came true during it still
  // counts.
  return done();
}

// One GET through libcurl, as a plain HTTP client sees it.
struct CurlResult {
  // The transport's result, apart from the HTTP status: a complete 503 reply is CURLE_OK with
  // status 503, because curlGet doesn't ask libcurl to treat HTTP errors as failures.
  CURLcode code = CURLE_OK;
  // Stays 0 when no reply head arrived, as after a reset or a silent close.
  long status = 0;
  std::string headers;  // the reply's head as received
  std::string body;     // every body byte that arrived
};

// Uses a fresh handle, and so a fresh connection, for each call. Redirects aren't followed and
// content encodings aren't decoded, since libcurl does neither unless told to; the tests rely on
// seeing a 302 and the raw file bytes.
CurlResult curlGet(const std::string& url) {
  CurlResult r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.code = CURLE_FAILED_INIT;
    return r;
  }
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. The callback must return the full byte count, since libcurl takes any
  // other number as a failure and aborts the transfer.
  auto append = +[](char* data, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which matters because one test calls this
  // from many threads at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  return r;
}

// Puts the target into the request line unchanged, so ".." segments and absolute URLs reach the
// server as written. "Connection: close" makes the server end the connection after its reply,
// which is what lets rawExchange stop reading without waiting for its timeout.
std::string rawGet(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// Gives each test its own directory tree and its own running server over it. Knobs, faults,
// recorded requests and used nonces therefore don't carry over from one test to the next, though
// they do between the cases within a test.
class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main day gets three files: one at its top, one whose path needs percent-encoding (a
    // space and a "+"), and an empty one. Tests count on exactly these three, in this order by
    // name. Beside it stand an empty day and a day whose own name has a space and a "+".
    day_ = root_.path() + "/" + kDomain + "/" + kDay;
    std::filesystem::create_directories(day_ + "/sub dir");
    std::filesystem::create_directories(day_ + "/z");
    std::filesystem::create_directories(root_.path() + "/" + kDomain + "/empty-day");
    std::filesystem::create_directories(root_.path() + "/" + kDomain + "/day one+two");
    // Long, uniform content shrinks to a few hundred bytes: well over the 100 at which tests cut
    // or stall the body, yet quick to send. The compressed bytes are kept so that replies can be
    // compared with them exactly.
    a_ = Gzip(std::string(100000, 'a') + "\n", Z_BEST_SPEED);
    WriteFile(day_ + "/a.gz", a_);
    WriteFile(day_ + "/sub dir/b+c.gz", "bytes of b");
    WriteFile(day_ + "/z/y.gz", "");
    WriteFile(root_.path() + "/" + kDomain + "/day one+two/x.gz", "x");
    server_ = std::make_unique<Server>(Options{root_.path(), kId, kSecret, 0});
    // Start gives an empty optional on success. A fatal failure here makes GoogleTest skip the
    // test's body, so no test runs against a server that isn't up.
    ASSERT_EQ(server_->Start(), std::nullopt);
  }

  // Also runs after tests that have called Stop themselves, so Stop has to bear a second call.
  void TearDown() override { server_->Stop(); }

  httplib::Client client() {
    httplib::Client c(server_->host(), server_->port());
    c.set_read_timeout(10, 0);
    c.set_url_encode(false);  // send targets exactly as written
    return c;
  }

  // Signs anew at each call. A string sent twice is refused for its nonce, so a test calls this
  // once per request, unless the reuse is what it is after.
  std::string apiTarget(const std::string& domain = kDomain, const std::string& day = kDay) {
    return "/?" + SignedApiQuery(kId, kSecret, domain, day);
  }
  // A signed call for the day with these page parameters (none: "").
  std::string pageTarget(const std::string& number, const std::string& size) {
    // The page parameters go in before signing so that the signature covers them; added to a
    // finished target they would make it fail the check.
    cdnlog::cloud::api::Params p = ApiParams(kId, kDomain, kDay);
    if (!number.empty()) p["PageNumber"] = number;
    if (!size.empty()) p["PageSize"] = size;
    return "/?" + SignQuery(kSecret, p);
  }

  // Members are destroyed in reverse order, so the server goes before the directory that it
  // serves.
  TempDir root_;
  std::string day_;
  std::string a_;  // the bytes of a.gz
  std::unique_ptr<Server> server_;
};

TEST_F(FakeCloudTest, SignedCallListsTheDayAndEveryLogPathServesTheFile) {
  struct Case {
    std::string day;
    std::vector<std::string> names;
  };
  // The last two cases show that a day without a directory and a day without files get the same
  // answer: status 200 and an empty list, not an error.
  const Case cases[] = {
      {kDay, {"a.gz", "sub dir/b+c.gz", "z/y.gz"}},
      {"day one+two", {"x.gz"}},  // "+" must stay "+", space arrives as %20
      {"no-such-day", {}},
      {"empty-day", {}},
  };
  auto cli = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    auto res = cli.Get(apiTarget(kDomain, c.day));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json body = json::parse(res->body);
    EXPECT_FALSE(body["RequestId"].get<std::string>().empty());
    EXPECT_EQ(body["DomainLogModel"]["DomainName"], kDomain);
    const json& items = body["DomainLogModel"]["DomainLogDetails"]["DomainLogDetail"];
    ASSERT_TRUE(items.is_array());
    ASSERT_EQ(items.size(), c.names.size());
    // Compares by index, so the order of the list is checked along with its content. Names are
    // relative to the day, with "/" between the parts, as in "z/y.gz".
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string name = items[i]["LogName"];
      EXPECT_EQ(name, c.names[i]);
      const std::string local = root_.path() + "/" + kDomain + "/" + c.day + "/" + name;
      EXPECT_EQ(items[i]["LogSize"].get<int64_t>(),
                static_cast<int64_t>(std::filesystem::file_size(local)));
      EXPECT_TRUE(items[i]["StartTime"].is_string());
      EXPECT_TRUE(items[i]["EndTime"].is_string());
      // LogPath is host and path without a scheme; the file comes back whole.
      const std::string logPath = items[i]["LogPath"];
      const std::string prefix = server_->hostPort() + "/logs/";
      ASSERT_EQ(logPath.compare(0, prefix.size(), prefix), 0) << logPath;
      // Cutting off the host and port leaves the path, still percent-encoded. The client sends it
      // untouched because its own URL encoding is off; otherwise "%20" could be encoded a second
      // time.
      auto file = cli.Get(logPath.substr(server_->hostPort().size()));
      ASSERT_TRUE(file);
      EXPECT_EQ(file->status, 200);
      EXPECT_EQ(file->body, ReadFile(local));
    }
  }
  // The downloads in the loop went to the same server, so this also shows that apiRequests leaves
  // file requests out.
  EXPECT_EQ(server_->apiRequests().size(), std::size(cases));
  for (const auto& r : server_->apiRequests()) {
    EXPECT_EQ(r.verdict, "");
    EXPECT_EQ(r.status, 200);
  }
  // Percent-encoded segments: a space as %20, "+" as %2B.
  const std::string listing = cli.Get(apiTarget())->body;
  // Searches the raw JSON text, because what matters is the spelling a client receives. Both
  // characters of "sub dir/b+c.gz" that need it are encoded, while the slash between the parts
  // stays a slash.
  EXPECT_NE(listing.find("/logs/example.com/2015-01-01/sub%20dir/b%2Bc.gz"), std::string::npos);
}

TEST_F(FakeCloudTest, RecordsTheRequestAsSent) {
  const std::string target = apiTarget(kDomain, "day one+two");
  auto res = client().Get(target, {{"User-Agent", "probe/1"}, {"X-Second", "2"}});
  ASSERT_TRUE(res);
  const auto recs = server_->requests();
  ASSERT_EQ(recs.size(), 1u);
  const RecordedRequest& r = recs[0];
  EXPECT_EQ(r.method, "GET");
  // The target is kept with its encoding, while param() further down gives the decoded value: the
  // same day reads "day one+two" there.
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.path, "/");
  EXPECT_TRUE(r.isApi);
  EXPECT_FALSE(r.viaProxy);
  EXPECT_EQ(r.param("LogDay"), "day one+two");
  EXPECT_EQ(r.param("Format"), "json");
  // Counts the parameters of a call without paging, so adding one to the signed query means
  // changing this number.
  EXPECT_EQ(r.query.size(), 12u);
  // Sent as "User-Agent": header names are looked up without regard to case.
  EXPECT_EQ(r.header("user-agent"), "probe/1");
  EXPECT_EQ(r.header("X-Second"), "2");
  // cpp-httplib's server can put entries of its own among a request's headers, such as these two.
  // The record must hold just what the client sent.
  for (const auto& [name, value] : r.headers) {
    EXPECT_NE(name, "REMOTE_ADDR");
    EXPECT_NE(name, "LOCAL_PORT");
  }
}

TEST_F(FakeCloudTest, RefusesEveryFaultyCallWithItsCode) {
  using cdnlog::cloud::api::Params;
  // Changes the parameters first and signs afterwards, so the signature is right for the faulty
  // call and the refusal comes from the fault itself. Only a different secret makes the signature
  // wrong here.
  auto signedWith = [](std::function<void(Params&)> change, const std::string& secret = kSecret) {
    Params p = ApiParams(kId, kDomain, kDay);
    change(p);
    return "/?" + SignQuery(secret, p);
  };
  auto set = [&](const std::string& name, const std::string& value) {
    return signedWith([=](Params& p) { p[name] = value; });
  };
  // Taken once for both time stamp rows. They lie 16 minutes, or 960 seconds, to either side of
  // it, and both must be refused.
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* what;
    std::string target;
    int status;
    const char* code;
  };
  std::string tampered = apiTarget();
  // The 17 characters are "LogDay=" (7) and the date (10). Changing them after signing leaves a
  // well-formed call whose signature belongs to another day.
  tampered.replace(tampered.find("LogDay=2015-01-01"), 17, "LogDay=2015-01-02");
  // Some rows also settle which complaint comes first or where a limit lies. The nonce rows fail
  // by case alone (32 letters) and by length alone (31), and 1001 is one past the largest page
  // size.
  const Case cases[] = {
      {"tampered value", tampered, 400, "SignatureDoesNotMatch"},
      {"wrong secret", signedWith([](Params&) {}, "other-secret"), 400, "SignatureDoesNotMatch"},
      {"wrong key id", set("accessKeyId", "other-id"), 404, "InvalidAccessKeyId.NotFound"},
      {"missing parameter", signedWith([](Params& p) { p.erase("partner_id"); }), 400,
       "MissingParameter"},
      {"name in other case", signedWith([](Params& p) {
         // Swaps the name for one that differs only in case. The call then lacks one parameter and
         // has an unknown one, and the missing one is what must be reported.
         p.erase("TimeStamp");
         p["Timestamp"] = UtcTimeStamp(std::time(nullptr));
       }),
       400, "MissingParameter"},
      {"parameter twice", apiTarget() + "&Format=json", 400, "InvalidParameter"},
      {"unknown parameter", set("Extra", "1"), 400, "InvalidParameter"},
      {"wrong version", set("Version", "2015-01-01"), 400, "InvalidParameter"},
      {"wrong action", set("Action", "DescribeCdnDomainLog"), 400, "InvalidParameter"},
      {"upper-case nonce", set("SignatureNonce", std::string(32, 'A')), 400, "InvalidParameter"},
      {"short nonce", set("SignatureNonce", std::string(31, 'a')), 400, "InvalidParameter"},
      {"stale time stamp", set("TimeStamp", UtcTimeStamp(now - 16 * 60)), 400,
       "InvalidTimeStamp.Expired"},
      {"future time stamp", set("TimeStamp", UtcTimeStamp(now + 16 * 60)), 400,
       "InvalidTimeStamp.Expired"},
      {"time stamp shape", set("TimeStamp", "2015-01-01 00:00:00"), 400,
       "InvalidTimeStamp.Format"},
      {"no such date", set("TimeStamp", "2015-02-30T00:00:00Z"), 400, "InvalidTimeStamp.Format"},
      {"domain ..", set("DomainName", ".."), 400, "InvalidParameter"},
      {"day with slash", set("LogDay", "../example.com"), 400, "InvalidParameter"},
      {"empty day", set("LogDay", ""), 400, "InvalidParameter"},
      {"unknown domain", set("DomainName", "other.com"), 400, "InvalidDomain.NotFound"},
      {"page number 0", set("PageNumber", "0"), 400, "InvalidParameter"},
      {"page number with a sign", set("PageNumber", "+2"), 400, "InvalidParameter"},
      {"page number with a leading 0", set("PageNumber", "02"), 400, "InvalidParameter"},
      {"page size 0", set("PageSize", "0"), 400, "InvalidParameter"},
      {"page size past the most", set("PageSize", "1001"), 400, "InvalidParameter"},
      {"page size not a number", set("PageSize", "ten"), 400, "InvalidParameter"},
  };
  auto cli = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = cli.Get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json body = json::parse(res->body);
    EXPECT_EQ(body["Code"], c.code);
    EXPECT_FALSE(body["Message"].get<std::string>().empty());
    EXPECT_FALSE(body["RequestId"].get<std::string>().empty());
    EXPECT_EQ(body["HostId"], server_->hostPort());
    // The server's record carries the same code as the reply, so tests elsewhere can read the
    // verdict there even when the reply was forced or lost.
    EXPECT_EQ(server_->requests().back().verdict, c.code);
  }
  // The message names what is missing.
  const auto res = cli.Get(signedWith([](Params& p) { p.erase("SignatureNonce"); }));
  EXPECT_NE(res->body.find("SignatureNonce"), std::string::npos) << res->body;
}

TEST_F(FakeCloudTest, RefusesAReusedNonce) {
  // Kept in a variable so that the same bytes go out twice. Signature and time stamp are as good
  // the second time as the first, which leaves the nonce as the sole reason to refuse.
  const std::string target = apiTarget();
  auto cli = client();
  EXPECT_EQ(cli.Get(target)->status, 200);
  auto again = cli.Get(target);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(json::parse(again->body)["Code"], "SignatureNonceUsed");
}

TEST_F(FakeCloudTest, ServesNothingOutsideTheRoot) {
  // The link sits inside the served day but leads out of the root, so a check of the path's text
  // alone wouldn't catch it.
  std::filesystem::create_symlink("/etc", day_ + "/link");
  // Covers ".." with encoded slashes, in plain form and with encoded dots, then a way through the
  // link, a directory, an absent file and a bare prefix. All must give the same 404. They go over
  // a raw socket so that no client library tidies the dots away first.
  const std::string targets[] = {
      "/logs/example.com/2015-01-01/..%2F..%2F..%2Fetc%2Fpasswd",
      "/logs/example.com/2015-01-01/../../../../etc/passwd",
      "/logs/example.com/2015-01-01/%2E%2E/%2E%2E/%2E%2E/%2E%2E/etc/passwd",
      "/logs/example.com/2015-01-01/link/passwd",
      "/logs/example.com/2015-01-01/sub%20dir",
      "/logs/example.com/2015-01-01/missing.gz",
      "/logs/",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    const RawReply r = rawExchange(server_->port(), rawGet(t, server_->hostPort()));
    // "HTTP/1.1 404 " is 13 characters long, and comparing from the start also fails cleanly on an
    // empty or shorter head.
    EXPECT_EQ(r.head.compare(0, 13, "HTTP/1.1 404 "), 0) << r.head;
  }
  // The listing leaves the symbolic link out as well.
  EXPECT_EQ(client().Get(apiTarget())->body.find("link"), std::string::npos);
}

TEST_F(FakeCloudTest, DropsTheConnectionAfterKBytesThoughItAnnouncedAll) {
  server_->SetFileDropAfter("a.gz", 100);  // of its 474 bytes
  const RawReply r = rawExchange(
      server_->port(), rawGet("/logs/example.com/2015-01-01/a.gz", server_->hostPort()));
  // Matching up to the CRLF makes sure the whole number is compared and not just its first digits.
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(a_.size()) + "\r\n"),
            std::string::npos)
      << r.head;
  EXPECT_EQ(r.body, a_.substr(0, 100));
}

TEST_F(FakeCloudTest, GzipEncodingOfFilesAndApiRepliesIsOnlyThereWhenAsked) {
  auto cli = client();
  cli.set_decompress(false);  // see the bytes as sent
  const httplib::Headers acceptGzip = {{"Accept-Encoding", "gzip"}};

  // Off: plain, even for a client that accepts gzip.
  auto plainFile = cli.Get("/logs/example.com/2015-01-01/a.gz", acceptGzip);
  EXPECT_FALSE(plainFile->has_header("Content-Encoding"));
  auto plainApi = cli.Get(apiTarget(), acceptGzip);
  EXPECT_FALSE(plainApi->has_header("Content-Encoding"));
  EXPECT_TRUE(json::accept(plainApi->body)) << plainApi->body;

  // On: the file's own bytes under the gzip label; the API reply compressed.
  server_->SetFileGzipEncoding("example.com/2015-01-01/a.gz", true);
  server_->SetApiGzip(true);
  auto file = cli.Get("/logs/example.com/2015-01-01/a.gz", acceptGzip);
  EXPECT_EQ(file->get_header_value("Content-Encoding"), "gzip");
  // The stored bytes go out as they are and aren't compressed a second time; the header merely
  // declares the gzip that the file already is.
  EXPECT_EQ(file->body, a_);
  auto api = cli.Get(apiTarget(), acceptGzip);
  EXPECT_EQ(api->get_header_value("Content-Encoding"), "gzip");
  // Gunzip gives no value for a stream that isn't whole, so a truncated reply fails here and not
  // as a confusing JSON error.
  const std::optional<std::string> apiBody = Gunzip(api->body);
  ASSERT_TRUE(apiBody.has_value()) << "not a whole gzip stream";
  EXPECT_EQ(json::parse(*apiBody)["DomainLogModel"]["DomainName"], kDomain);

  // A decoding client sees the file's decompressed content.
  auto decoded = client().Get("/logs/example.com/2015-01-01/a.gz", acceptGzip);
  EXPECT_EQ(decoded->body, std::string(100000, 'a') + "\n");
}

TEST_F(FakeCloudTest, ForcedApiRepliesAreTakenInOrderThenNormalAnswersResume) {
  // Each pushed reply serves one call, in the order pushed. Once the two are used up, the third
  // call gets the normal listing without any reset.
  server_->PushApiReply(503, "<html>busy</html>", "text/html");
  server_->PushApiReply(403, R"({"Code":"Forbidden","Message":"no"})");
  auto cli = client();
  auto first = cli.Get(apiTarget());
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "<html>busy</html>");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/html");
  auto second = cli.Get(apiTarget());
  EXPECT_EQ(second->status, 403);
  EXPECT_EQ(second->body, R"({"Code":"Forbidden","Message":"no"})");
  auto third = cli.Get(apiTarget());
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(json::parse(third->body)["DomainLogModel"]["DomainName"], kDomain);
  // Forced replies are still checked and recorded.
  const auto recs = server_->apiRequests();
  ASSERT_EQ(recs.size(), 3u);
  // The status is the one actually sent, while the empty verdict says that the call itself was in
  // order. The two are independent for a forced reply.
  EXPECT_EQ(recs[0].status, 503);
  EXPECT_EQ(recs[0].verdict, "");
  EXPECT_EQ(recs[1].status, 403);
}

TEST_F(FakeCloudTest, ListsInPagesWhenAPageSizeIsSet) {
  struct Case {
    const char* what;
    int knob;            // SetApiPageSize
    std::string number;  // the call's PageNumber, "" for none
    std::string size;    // its PageSize
    std::vector<std::string> names;
    // An absent count is a case of its own: without any page size the reply must leave these keys
    // out, not set them to 0.
    std::optional<int> pageNumber, pageSize, totalCount;  // the reply's counts, none: absent
  };
  // With three files and pages of 2, page 1 holds two names, page 2 the one left over, and page 3
  // would start after the fourth, so it is empty while the total stays 3. The last rows show that
  // a size in the call applies whether or not the knob is set.
  const Case cases[] = {
      {"no page size: all, no counts", 0, "", "", {"a.gz", "sub dir/b+c.gz", "z/y.gz"}, {}, {}, {}},
      {"first page", 2, "", "", {"a.gz", "sub dir/b+c.gz"}, 1, 2, 3},
      {"last page", 2, "2", "2", {"z/y.gz"}, 2, 2, 3},
      {"past the last page", 2, "3", "", {}, 3, 2, 3},
      {"the call's page size wins", 2, "1", "3", {"a.gz", "sub dir/b+c.gz", "z/y.gz"}, 1, 3, 3},
      {"a page size asked without the knob", 0, "2", "1", {"sub dir/b+c.gz"}, 2, 1, 3},
  };
  auto cli = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for each case, 0 included, because the server is shared and would otherwise keep the
    // value of the case before.
    server_->SetApiPageSize(c.knob);
    auto res = cli.Get(pageTarget(c.number, c.size));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json body = json::parse(res->body);
    std::vector<std::string> names;
    for (const json& item : body["DomainLogModel"]["DomainLogDetails"]["DomainLogDetail"]) {
      names.push_back(item["LogName"]);
    }
    EXPECT_EQ(names, c.names);
    // Looks for the key before reading it, since indexing a const json with a key that isn't there
    // is an error.
    auto count = [&](const char* key) {
      return body.contains(key) ? std::optional<int>(body[key].get<int>()) : std::nullopt;
    };
    EXPECT_EQ(count("PageNumber"), c.pageNumber);
    EXPECT_EQ(count("PageSize"), c.pageSize);
    EXPECT_EQ(count("TotalCount"), c.totalCount);
  }
}

TEST_F(FakeCloudTest, ApiFaultsMeetTheCallsTheyAreFor) {
  server_->SetApiPageSize(2);
  // Queued first but only for page 2, so it must not block the two faults behind it. The first
  // call, which names no page, takes the cut, and the second gets no reply.
  server_->PushApiFault(ApiFault::ErrorRecord(503, "Throttling.User", "Request was denied.", "7").OnPage(2));
  server_->PushApiFault(ApiFault::CutBody(10));
  server_->PushApiFault(ApiFault::NoReply());

  // The cut: the call's own answer, whole length announced, 10 bytes sent.
  const RawReply cut = rawExchange(server_->port(), rawGet(pageTarget("", ""), server_->hostPort()));
  EXPECT_NE(cut.head.find("200 OK"), std::string::npos) << cut.head;
  // These are the first 10 characters of the normal JSON answer, which shows that the cut falls on
  // the real listing and not on a made-up body.
  EXPECT_EQ(cut.body, R"({"DomainLo)");
  // No reply at all; then page 1 is answered, the fault for page 2 waiting.
  EXPECT_EQ(rawExchange(server_->port(), rawGet(pageTarget("", ""), server_->hostPort())).head, "");
  auto cli = client();
  EXPECT_EQ(cli.Get(pageTarget("1", "2"))->status, 200);
  auto throttled = cli.Get(pageTarget("2", "2"));
  ASSERT_TRUE(throttled);
  EXPECT_EQ(throttled->status, 503);
  EXPECT_EQ(throttled->get_header_value("Retry-After"), "7");
  const json record = json::parse(throttled->body);
  EXPECT_EQ(record["Code"], "Throttling.User");
  EXPECT_EQ(record["Message"], "Request was denied.");
  // The same page asked for again, with a new signature: the fault was used up by the call before.
  EXPECT_EQ(cli.Get(pageTarget("2", "2"))->status, 200);

  // Every call was checked; the cut one used its nonce, the forced ones not.
  const auto recs = server_->apiRequests();
  // Five calls in all: the cut one, the silent one, page 1, the refused page 2 and its repeat.
  ASSERT_EQ(recs.size(), 5u);
  for (const auto& r : recs) EXPECT_EQ(r.verdict, "");
  // The call that got no reply is still on record, with status 0 because none was sent.
  EXPECT_EQ(recs[1].status, 0);
}

// The Location header of a raw reply head, or "" (httplib's client would
// percent-decode it).
std::string locationOf(const RawReply& r) {
  const size_t at = r.head.find("\r\nLocation: ");
  if (at == std::string::npos) return "";
  // Skips the 12 characters of "\r\nLocation: ". The end is found even if this is the last header,
  // since the head keeps its final CRLF.
  const size_t start = at + 12;
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

TEST_F(FakeCloudTest, ApiRedirectChainKeepsTheQueryAndEndsInTheAnswer) {
  server_->SetApiRedirects(2, 307);
  const std::string query = SignedApiQuery(kId, kSecret, kDomain, kDay);
  const std::string origin = "http://" + server_->hostPort();
  std::string target = "/?" + query;
  // Follows the chain by hand. "/?query" leads to "/hop/1/?query" and that to "/hop/2/?query", and
  // the query must come through byte for byte or its signature would no longer fit.
  for (int hop = 1; hop <= 2; ++hop) {
    const RawReply r = rawExchange(server_->port(), rawGet(target, server_->hostPort()));
    ASSERT_EQ(r.head.compare(0, 13, "HTTP/1.1 307 "), 0) << r.head;
    const std::string want = origin + "/hop/" + std::to_string(hop) + "/?" + query;
    ASSERT_EQ(locationOf(r), want);
    // Location is absolute here, so the origin is cut off to get the target for the next request
    // line.
    target = want.substr(origin.size());
  }
  const RawReply end = rawExchange(server_->port(), rawGet(target, server_->hostPort()));
  ASSERT_EQ(end.head.compare(0, 13, "HTTP/1.1 200 "), 0) << end.head;
  EXPECT_EQ(json::parse(end.body)["DomainLogModel"]["DomainName"], kDomain);
  const auto recs = server_->apiRequests();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].path, "/hop/2/");
  EXPECT_EQ(recs[2].verdict, "");  // the hops did not use up the nonce

  // A redirect without Location; a relative one.
  server_->SetApiRedirects(1, 302, RedirectLocation::kNone);
  const RawReply bare = rawExchange(server_->port(), rawGet(apiTarget(), server_->hostPort()));
  EXPECT_EQ(bare.head.compare(0, 13, "HTTP/1.1 302 "), 0) << bare.head;
  EXPECT_EQ(locationOf(bare), "");
  server_->SetApiRedirects(1, 301, RedirectLocation::kRelative);
  const RawReply relative = rawExchange(server_->port(), rawGet("/?" + query, server_->hostPort()));
  EXPECT_EQ(relative.head.compare(0, 13, "HTTP/1.1 301 "), 0) << relative.head;
  // Hop numbers run on across chains: the first used 1 and 2, the redirect without Location took
  // 3, so this one is 4. The query's nonce was used up by the listing above, yet the call is
  // redirected all the same.
  EXPECT_EQ(locationOf(relative), "/hop/4/?" + query);
}

TEST_F(FakeCloudTest, FileKnobsRedirectAndReplaceTheReply) {
  server_->SetFileRedirects("a.gz", 3);
  server_->SetFileReply("sub dir/b+c.gz", 404, "<html>gone</html>");
  // For one file both kinds of key are set. The path under the root must win over the name within
  // the day, even though the latter is set afterwards.
  server_->SetFileReply("example.com/2015-01-01/z/y.gz", 200, "");
  server_->SetFileReply("z/y.gz", 500, "loses to the path under the root");

  auto cli = client();
  cli.set_follow_location(true);
  auto a = cli.Get("/logs/example.com/2015-01-01/a.gz");
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, a_);
  std::vector<std::string> paths;
  // Each hop is a request of its own in the record, so three redirects make four paths: the
  // original and then hops 1 to 3, the last of which brings the file.
  for (const auto& r : server_->requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/logs/example.com/2015-01-01/a.gz",
                                             "/hop/1/logs/example.com/2015-01-01/a.gz",
                                             "/hop/2/logs/example.com/2015-01-01/a.gz",
                                             "/hop/3/logs/example.com/2015-01-01/a.gz"}));

  auto b = cli.Get("/logs/example.com/2015-01-01/sub%20dir/b%2Bc.gz");
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(b->body, "<html>gone</html>");
  EXPECT_EQ(b->get_header_value("Content-Type"), "text/html");
  auto y = cli.Get("/logs/example.com/2015-01-01/z/y.gz");
  EXPECT_EQ(y->status, 200);
  // An empty replacement body is a complete reply with length 0; it must not be mistaken for
  // having no replacement.
  EXPECT_EQ(y->get_header_value("Content-Length"), "0");
}

TEST_F(FakeCloudTest, DelayHoldsTheReplyAndStopCutsItShort) {
  server_->SetFileDelay("sub dir/b+c.gz", 300);
  const auto start = std::chrono::steady_clock::now();
  auto res = client().Get("/logs/example.com/2015-01-01/sub%20dir/b%2Bc.gz");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(res->body, "bytes of b");

  // A long delay must not hold up Stop.
  server_->SetFileDelay("sub dir/b+c.gz", 600000);
  std::thread waiting([this] { client().Get("/logs/example.com/2015-01-01/sub%20dir/b%2Bc.gz"); });
  // The first download is already on record, so a size of 2 means that the second request has
  // reached the server. Stopping earlier might find nothing to interrupt.
  for (int i = 0; i < 1000 && server_->requests().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto stopAt = std::chrono::steady_clock::now();
  server_->Stop();
  waiting.join();
  // The time includes the join, so the waiting client must have been let go as well.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(60));
}

TEST_F(FakeCloudTest, TransientFaultsMeetTheNextRequestsThenTheFileIsServed) {
  struct Case {
    const char* what;
    FileFault fault;
    // Tells apart the ways a transfer can fail: GOT_NOTHING is a close before the first byte,
    // RECV_ERROR a reset, and PARTIAL_FILE a body shorter than its Content-Length.
    CURLcode code;       // what libcurl makes of the faulty reply
    long status;         // its status, 0 for none
    std::string header;  // a line the head must hold
    std::string body;    // the body bytes that arrive
    int atLeastMs;       // the least time the faulty request takes
  };
  // The stall is the one row that slows a reply without spoiling it: 100 bytes, a pause of 300 ms,
  // then the rest, so libcurl reports success and the body is whole.
  const Case cases[] = {
      {"503", FileFault::Status(503), CURLE_OK, 503, "", "<html><body><h1>503</h1></body></html>\n", 0},
      {"429 with Retry-After", FileFault::Status(429, "1"), CURLE_OK, 429, "Retry-After: 1\r\n",
       "<html><body><h1>429</h1></body></html>\n", 0},
      {"no reply", FileFault::NoReply(), CURLE_GOT_NOTHING, 0, "", "", 0},
      {"reset", FileFault::Reset(), CURLE_RECV_ERROR, 0, "", "", 0},
      {"body cut", FileFault::CutBody(100), CURLE_PARTIAL_FILE, 200,
       "Content-Length: " + std::to_string(a_.size()) + "\r\n", a_.substr(0, 100), 0},
      {"stall", FileFault::Stall(100, 300), CURLE_OK, 200, "", a_, 300},
  };
  const std::string url = "http://" + server_->hostPort() + "/logs/example.com/2015-01-01/a.gz";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts the record afresh so that the count of 3 below, two faulty requests and one good,
    // holds for each case.
    server_->ClearRequests();
    // The last argument is how many requests the fault meets, so the third request gets the file.
    server_->PushFileFault("a.gz", c.fault, 2);
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const CurlResult r = curlGet(url);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.atLeastMs));
      EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
      EXPECT_EQ(r.status, c.status);
      // An empty expected header is found at position 0 of any string, so rows without one pass
      // here.
      EXPECT_NE(r.headers.find(c.header), std::string::npos) << r.headers;
      EXPECT_EQ(r.body, c.body);
    }
    // Then the file as it is.
    const CurlResult after = curlGet(url);
    EXPECT_EQ(after.code, CURLE_OK);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, a_);
    const auto recs = server_->fileRequests("example.com/2015-01-01/a.gz");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].status, c.status);
    EXPECT_EQ(recs[2].status, 200);
  }

  // Faults queue up per file, behind redirect hops; the other files are untouched.
  server_->ClearRequests();
  server_->SetFileRedirects("a.gz", 1);
  server_->PushFileFault("a.gz", FileFault::Status(500));
  server_->PushFileFault("a.gz", FileFault::NoReply());
  // The redirect comes first and leaves the queued faults alone. They are then met at the hop's
  // address in the order pushed: the 500, the silence, and after them the file.
  EXPECT_EQ(curlGet(url).status, 302);
  EXPECT_EQ(curlGet(url + "x").status, 404);  // another file, no fault
  const std::string hop = "http://" + server_->hostPort() + "/hop/1/logs/example.com/2015-01-01/a.gz";
  EXPECT_EQ(curlGet(hop).status, 500);
  EXPECT_EQ(curlGet(hop).code, CURLE_GOT_NOTHING);
  EXPECT_EQ(curlGet(hop).body, a_);
  // The original address and three requests to the hop make 4. The request for "a.gzx" belongs to
  // another file and brings the total below to 5.
  EXPECT_EQ(server_->fileRequests("a.gz").size(), 4u);  // the hops' too, by its name
  EXPECT_EQ(server_->requests().size(), 5u);
}

// Many connections at once, a third of them reset and a third closed without
// a reply: each fault ends its own request's connection and no other, while
// listings (each reading the day's directory) run beside them.
TEST_F(FakeCloudTest, DropsEndOnlyTheirOwnConnectionAmongMany) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);  // before threads use libcurl
  // Makes 6 files of each kind, so 18 downloads, and 6 threads that list: 24 threads at once.
  constexpr int kEach = 6;
  struct Want {
    std::string url;
    CURLcode code;
    long status;
    std::string body;
  };
  std::vector<Want> wants;
  const std::string base = "http://" + server_->hostPort() + "/logs/example.com/2015-01-01/";
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    const std::string reset = "reset" + n + ".gz", silent = "silent" + n + ".gz",
                      served = "served" + n + ".gz";
    for (const auto& name : {reset, silent, served}) {
      WriteFile(day_ + "/" + name, "bytes of " + name);
      server_->SetFileDelay(name, 200);  // open together when the faults strike
    }
    server_->PushFileFault(reset, FileFault::Reset());
    server_->PushFileFault(silent, FileFault::NoReply());
    wants.push_back({base + reset, CURLE_RECV_ERROR, 0, ""});
    wants.push_back({base + silent, CURLE_GOT_NOTHING, 0, ""});
    wants.push_back({base + served, CURLE_OK, 200, "bytes of " + served});
  }
  // Sized before the threads start, so each thread writes to an element of its own and the vectors
  // don't move. That is why no lock is needed; growing them from the threads would break it.
  std::vector<CurlResult> got(wants.size());
  std::vector<int> listed(kEach, 0);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < wants.size(); ++i) {
      // The index must be captured by value, since the loop changes i while the thread runs.
      threads.emplace_back([&, i] { got[i] = curlGet(wants[i].url); });
    }
    for (int i = 0; i < kEach; ++i) {
      threads.emplace_back([&, i] {
        for (int call = 0; call < 5; ++call) {
          const CurlResult r = curlGet("http://" + server_->hostPort() + apiTarget());
          // Expects the fixture's 3 files and 3 * 6 new ones, 21 entries. The status is tested
          // first so that an empty or failed reply isn't parsed as JSON.
          if (r.status == 200 && json::parse(r.body)["DomainLogModel"]["DomainLogDetails"]
                                         ["DomainLogDetail"]
                                             .size() == 3 + 3 * kEach) {
            ++listed[i];
          }
        }
      });
    }
    // All threads must have finished before their results are read below and before libcurl is
    // cleaned up.
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].url);
    EXPECT_EQ(got[i].code, wants[i].code) << curl_easy_strerror(got[i].code);
    EXPECT_EQ(got[i].status, wants[i].status);
    EXPECT_EQ(got[i].body, wants[i].body);
  }
  // Each listing thread must have had all five of its calls answered in full, so one dropped
  // connection that wasn't meant to be shows up here.
  EXPECT_EQ(listed, std::vector<int>(kEach, 5));
  // Polled because the server may notice a client's close a little after the client has returned.
  EXPECT_TRUE(eventually([&] { return server_->connections().open == 0; }));
  curl_global_cleanup();
}

TEST_F(FakeCloudTest, StopCutsAStallShort) {
  server_->PushFileFault("a.gz", FileFault::Stall(100, 600000));
  const int fd = connectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = rawGet("/logs/example.com/2015-01-01/a.gz", server_->hostPort());
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Everything before the stall: the head and 100 bytes of the body.
  std::string got;
  // Adds what one recv brings and returns false on a close, an error or 10 seconds of silence.
  auto receive = [&] {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  // The body so far is the total size less the position of the blank line and its 4 characters.
  // While the blank line is missing, the first half of the condition is true and the subtraction
  // isn't evaluated.
  while (got.find("\r\n\r\n") == std::string::npos || got.size() - got.find("\r\n\r\n") - 4 < 100) {
    ASSERT_TRUE(receive()) << got;
  }
  const auto stopAt = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(20));
  // Reads on until the connection ends, so that bytes sent because of Stop would show up in the
  // check below. The body must still be exactly the first 100 bytes.
  while (receive()) {
  }
  ::close(fd);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), a_.substr(0, 100));
}

TEST_F(FakeCloudTest, CountsConnectionsFromAcceptToClose) {
  // Three open at once, then closed.
  std::vector<int> fds;
  // No request is sent on these connections, so being accepted is enough to count.
  for (int i = 0; i < 3; ++i) fds.push_back(connectLoopback(server_->port()));
  for (int fd : fds) ASSERT_GE(fd, 0);
  // connect can return once the kernel has finished the handshake, before the server has accepted,
  // so the count has to be polled.
  EXPECT_TRUE(eventually([&] { return server_->connections().open == 3; }));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(eventually([&] { return server_->connections().open == 0; }));
  ConnectionCounts counts = server_->connections();
  EXPECT_EQ(counts.accepted, 3u);
  EXPECT_EQ(counts.mostOpen, 3u);

  // A client that keeps its connection: one for every request.
  server_->ClearConnectionCounts();
  // With nothing open, the peak restarts at 0. The wait above for all connections to close
  // matters, because the new counts are meant to cover only the client below.
  EXPECT_EQ(server_->connections().mostOpen, 0u);
  {
    // Lives in a block of its own so that its destructor closes the kept connection; without that
    // the wait for 0 open connections would time out.
    auto cli = client();
    cli.set_keep_alive(true);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(cli.Get("/logs/example.com/2015-01-01/a.gz")->body, a_);
  }
  EXPECT_TRUE(eventually([&] { return server_->connections().open == 0; }));
  counts = server_->connections();
  EXPECT_EQ(counts.accepted, 1u);
  EXPECT_EQ(counts.mostOpen, 1u);
}

TEST_F(FakeCloudTest, ProxyModeServesAbsoluteTargets) {
  // The same query is sent twice, first refused and then accepted. This works only because the
  // refusal doesn't use up the nonce.
  const std::string query = SignedApiQuery(kId, kSecret, kDomain, kDay);
  const std::string absolute = "http://api.example.invalid/?" + query;
  const RawReply refused =
      rawExchange(server_->port(), rawGet(absolute, "api.example.invalid"));
  EXPECT_EQ(refused.head.compare(0, 13, "HTTP/1.1 400 "), 0) << refused.head;
  // A refused absolute target is still recorded, and marked as having come the way a proxy request
  // does.
  EXPECT_TRUE(server_->requests().back().viaProxy);

  server_->SetProxyMode(true);
  server_->SetLogHost("logs.example.invalid");
  const RawReply api = rawExchange(server_->port(), rawGet(absolute, "api.example.invalid"));
  ASSERT_EQ(api.head.compare(0, 13, "HTTP/1.1 200 "), 0) << api.head;
  const auto rec = server_->requests().back();
  EXPECT_TRUE(rec.viaProxy);
  EXPECT_TRUE(rec.isApi);
  // Host and scheme are stripped from the path, while the target keeps the full URL as sent.
  EXPECT_EQ(rec.path, "/");
  EXPECT_EQ(rec.target, absolute);
  EXPECT_EQ(rec.verdict, "");
  EXPECT_EQ(rec.param("LogDay"), kDay);

  const json items = json::parse(api.body)["DomainLogModel"]["DomainLogDetails"]["DomainLogDetail"];
  const std::string logPath = items[0]["LogPath"];
  EXPECT_EQ(logPath, "logs.example.invalid/logs/example.com/2015-01-01/a.gz");
  // LogPath has no scheme, so one is added to form the absolute target that a client behind a
  // proxy would send.
  const RawReply file =
      rawExchange(server_->port(), rawGet("http://" + logPath, "logs.example.invalid"));
  EXPECT_EQ(file.body, a_);
  EXPECT_TRUE(server_->requests().back().viaProxy);
}

// The fakecloud program, started with `extraArgs` over an empty root, its
// standard output in `out`. Killed on the way out unless a test stopped it.
class ProgramRun {
 public:
  // Starts the program and returns when its port file exists, after at most about 10 seconds.
  // Failure isn't reported here: port() stays 0, which a test must check before connecting.
  ProgramRun(const TempDir& dir, std::vector<std::string> extraArgs) {
    // The domain needs a directory, because the server refuses calls for a domain it doesn't know.
    std::filesystem::create_directories(dir.path() + "/root/example.com");
    const std::string portFile = dir.file("port");
    out_ = dir.file("out");
    std::vector<std::string> args = {FAKECLOUD_BINARY, "--root", dir.path() + "/root", "--id", kId,
                                     "--port-file", portFile};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers lead into the strings of args, which must not change or go away before
    // posix_spawn. The list has to end in a null pointer, as does envp.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The secret, and the sanitizers' settings of the test run, so that the
    // program's sanitizer reports go where the run collects them.
    std::vector<std::string> env = {std::string("FAKECLOUD_SECRET=") + kSecret};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn reports failure through its return value. Setting pid_ to 0 then marks that
    // there is no process, which the destructor relies on.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ == 0) return;

    for (int i = 0; i < 1000 && !testing_support::FileExists(portFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (testing_support::FileExists(portFile)) port_ = std::stoi(ReadFile(portFile));
  }
  ~ProgramRun() {
    // The check is vital: kill with a pid of 0 would signal the whole process group, the test
    // program included.
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Each object owns one child process. A copy would kill and reap the same pid a second time.
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  int port() const { return port_; }  // 0 until it listens
  const std::string& out() const { return out_; }
  // Sends SIGTERM and waits; returns the wait status.
  int Stop() {
    ::kill(pid_, SIGTERM);
    // May be called only while the program runs, since pid_ is 0 after a failed start or an
    // earlier Stop, and the signal would then go to the caller's own process group.
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
    // Once waited for, the pid may be given to another process, so it is forgotten here and the
    // destructor leaves it alone.
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string out_;
};

// The program the demo runs: serves until SIGTERM, then exits 0.
TEST(FakeCloudProgram, ServesUntilSigterm) {
  // Declared before the run, so the program is gone before its directory object is destroyed.
  TempDir dir;
  ProgramRun run(dir, {});
  ASSERT_NE(run.port(), 0);
  httplib::Client cli("127.0.0.1", run.port());
  auto res = cli.Get("/?" + SignedApiQuery(kId, kSecret, "example.com", "2015-01-01"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);  // the secret came from the environment

  const int status = run.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read after the program has exited, when its output is complete. The comparison is exact, so
  // one more line on standard output fails it.
  EXPECT_EQ(ReadFile(run.out()),
            "fakecloud listening on 127.0.0.1:" + std::to_string(run.port()) + "\n");
}

// --log-host sends clients to another file server: every LogPath names it,
// with the same /logs/<domain>/<day>/ paths.
TEST(FakeCloudProgram, LogHostNamesTheFileServer) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("root/example.com/2015-01-01"));
  WriteFile(dir.file("root/example.com/2015-01-01/a.gz"), "x");
  // The address only has to appear in the listing; nothing in this test connects to it.
  ProgramRun run(dir, {"--log-host", "127.0.0.1:65000"});
  ASSERT_NE(run.port(), 0);
  httplib::Client cli("127.0.0.1", run.port());
  auto res = cli.Get("/?" + SignedApiQuery(kId, kSecret, "example.com", "2015-01-01"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json items = json::parse(res->body)["DomainLogModel"]["DomainLogDetails"]["DomainLogDetail"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["LogPath"], "127.0.0.1:65000/logs/example.com/2015-01-01/a.gz");
  // Stop returns the raw wait status, which is 0 only for a normal exit with code 0; death by a
  // signal would give another value.
  EXPECT_EQ(run.Stop(), 0);  // exited, status 0
}

}  // namespace
}  // namespace fakecloud
