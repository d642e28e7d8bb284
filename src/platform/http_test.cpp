/*
 * Drives HttpGet against servers on loopback and checks what reaches the body sink, the stage and
 * status of the result, and the exact error text. RouteServer answers by path through cpp-httplib,
 * while RawServer sends given bytes, for cut or malformed replies, and keeps the request heads it
 * saw. A test sets up its server first, then runs the GET into a fresh RecordingSink and compares
 * the records. Proxy settings are passed in explicitly, except where reading the environment is
 * itself under test.
 */
#include "platform/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "support/raw_server.h"
#include "support/support.h"

namespace cdnlog::platform {
namespace {

using Stage = HttpResult::Stage;
using namespace std::chrono_literals;

using testing_support::Gzip;
using testing_support::RawServer;

// Joined from adjacent literals, so CDNLOG_VERSION has to expand to a string literal.
const std::string kUserAgentLine = "User-Agent: cdnlog/" CDNLOG_VERSION;

// Records what a GET hands over, and can fail on cue.
class RecordingSink : public HttpBodySink {
 public:
  // Grows by one per OnReply call, so a redirect hop or an interim reply that leaks through shows
  // up as an extra element.
  std::vector<int> replies;
  std::string body;
  int dataCalls = 0;
  bool dataBeforeReply = false;
  // Stays 0 only if the transfer stops calling the sink once it has returned an error.
  int callsAfterError = 0;

  // Both errors are set before the GET starts; left empty, the sink accepts everything.
  std::optional<Error> failOnReply;
  std::optional<Error> failOnData;  // on the first chunk

  MaybeError OnReply(int status) override {
    // Tested before failed_ is set below, so the call that reports the error is not itself
    // counted.
    if (failed_) ++callsAfterError;
    replies.push_back(status);
    if (failOnReply) failed_ = true;
    return failOnReply;
  }
  MaybeError OnData(const char* data, size_t size) override {
    if (failed_) ++callsAfterError;
    if (replies.empty()) dataBeforeReply = true;
    ++dataCalls;
    // The chunk is kept even when this call goes on to fail, so body shows what was handed over,
    // not what was accepted.
    body.append(data, size);
    if (failOnData) failed_ = true;
    return failOnData;
  }

 private:
  bool failed_ = false;
};

// Repeatable bytes in which lost or swapped blocks show. The first term alone repeats every 256
// bytes; the second adds one more per 4099 bytes, so neighbouring 64 KiB blocks differ. Byte 1 is
// 131, byte 2 is 262 & 0xFF = 6, and byte 4099 is 137 + 1 = 138.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return s;
}

// The request line and the header lines (sorted) of a raw request head.
struct Request {
  std::string line;
  std::vector<std::string> headers;
};

// Splits at CRLF and sorts the headers, so tests do not depend on the order they were sent in.
// "GET / HTTP/1.1", "B: 2", "A: 1" gives that request line and {"A: 1", "B: 2"}.
Request ParseHead(const std::string& head) {
  Request r;
  size_t pos = 0;
  // An empty line (end == pos) ends the head; text after the last CRLF is dropped. Lines in the
  // loop are therefore not empty, which lets the empty r.line below mark the first one.
  for (size_t end; (end = head.find("\r\n", pos)) != std::string::npos && end != pos;
       pos = end + 2) {
    const std::string line = head.substr(pos, end - pos);
    if (r.line.empty()) {
      r.line = line;
    } else {
      r.headers.push_back(line);
    }
  }
  std::sort(r.headers.begin(), r.headers.end());
  return r;
}

// A canned reply of a real HTTP server (cpp-httplib), chosen by path.
struct Reply {
  int status = 200;
  std::string body;
  std::multimap<std::string, std::string> headers;
  bool chunked = false;  // send the body with chunked transfer coding
};

// Handlers run on the server's own threads while the test thread calls Set and hits, so mu_ guards
// routes_ and hits_. Routes may be added after the server has started.
class RouteServer {
 public:
  RouteServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<Reply> reply;
      {
        // The reply is copied out under the lock, so the lock is not held while the response is
        // built. The path is recorded even if it has no route, which lets a test count requests.
        std::lock_guard<std::mutex> l(mu_);
        hits_.push_back(req.path);
        // req.path excludes the query, so "/gz?token=t0k3n" finds the route "/gz".
        if (auto it = routes_.find(req.path); it != routes_.end()) reply = it->second;
      }
      if (!reply) {
        res.status = 404;
        res.set_content("no route", "text/plain");
        return;
      }
      res.status = reply->status;
      for (const auto& [k, v] : reply->headers) res.set_header(k, v);
      if (reply->chunked) {
        // The provider runs after this handler has returned, so it shares ownership of the body; a
        // reference to the local reply would dangle.
        auto body = std::make_shared<std::string>(reply->body);
        res.set_chunked_content_provider(
            "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
              // Pieces of at most 64 KiB: a body of 150000 bytes goes out as 65536, 65536 and
              // 18928. An empty body writes nothing and is done on the first call.
              const size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
              if (n > 0) sink.write(body->data() + offset, n);
              // Ends the chunked body; without it the client would go on waiting for more chunks.
              if (offset + n == body->size()) sink.done();
              return true;
            });
      } else {
        res.set_content(reply->body, "application/octet-stream");
      }
    });
    // Binding comes before the thread starts, so port_ is fixed by the time the constructor
    // returns and url() can use it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RouteServer() {
    // Makes listen_after_bind return; only then can join finish. The join must come before the
    // members go, since the thread uses server_ and the handlers use the maps.
    server_.stop();
    thread_.join();
  }

  void Set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  // Returns a copy, so the caller can walk it while requests still arrive.
  std::vector<std::string> hits() const {
    std::lock_guard<std::mutex> l(mu_);
    return hits_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  // Mutable so that the const hits() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> hits_;
  std::thread thread_;
};

// An empty location leaves the header out altogether. The default body is there to be noticed if a
// followed redirect's body reaches the sink.
Reply Redirect(int status, const std::string& location, const std::string& body = "redirect body") {
  Reply r{status, body, {}, false};
  if (!location.empty()) r.headers.emplace("Location", location);
  return r;
}

// Every test runs without proxy settings unless it gives its own.
const ProxyEnv kNoProxy{};

class HttpGetTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite and so before ManyAtOnce starts its threads.
  static void SetUpTestSuite() { HttpGlobalInit(); }
};

// Whole header lists are compared, so one header too many fails as surely as a missing one. The
// fragment must stay out of both the request line and the Referer, and the escape %2B must pass
// through unchanged.
TEST_F(HttpGetTest, SendsOnlyStandardHeadersAndRefererOnHops) {
  RawServer server([](const std::string& head) -> std::string {
    if (head.starts_with("GET /start")) {
      return "HTTP/1.1 302 Found\r\nLocation: /next?x=1\r\nContent-Length: 0\r\nConnection: "
             "close\r\n\r\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  });
  RecordingSink sink;
  const HttpResult r = HttpGet(server.url("/start?sig=s%2B1#frag"), sink, kNoProxy);
  ASSERT_TRUE(r.ok()) << (r.err ? r.err->message : "");
  EXPECT_EQ(sink.body, "ok");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string line;
    std::vector<std::string> headers;
  };
  // The expected headers are written in byte order, because ParseHead sorts what it returns.
  const std::vector<Case> cases = {
      {"GET /start?sig=s%2B1 HTTP/1.1", {"Accept-Encoding: gzip", host, kUserAgentLine}},
      {"GET /next?x=1 HTTP/1.1",
       {"Accept-Encoding: gzip", host, "Referer: " + server.url("/start?sig=s%2B1"),
        kUserAgentLine}},
  };
  const auto heads = server.heads();
  // Has to stop the test on a mismatch, as the loop indexes heads by case.
  ASSERT_EQ(heads.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Request got = ParseHead(heads[i]);
    EXPECT_EQ(got.line, cases[i].line) << "hop " << i;
    EXPECT_EQ(got.headers, cases[i].headers) << "hop " << i;
  }
}

// An error status is still a successful transfer: 404 and 503 give ok() with their bodies, and
// judging the status is left to the caller.
TEST_F(HttpGetTest, DeliversStatusAndWholeBody) {
  RouteServer server;
  struct Case {
    std::string path;
    Reply reply;
  };
  // The large sizes are not multiples of the server's 64 KiB pieces: 5 MiB + 3 is 80 full pieces
  // and a last one of 3 bytes, so a lost tail is caught.
  const std::vector<Case> cases = {
      {"/ok", {200, "hello\n", {}, false}},
      {"/missing", {404, "<html>not here</html>", {}, false}},
      {"/empty", {200, "", {}, false}},
      {"/no-content", {204, "", {}, false}},
      {"/server-error", {503, "try later", {}, false}},
      {"/big", {200, Pattern(6 * 1024 * 1024 + 17), {}, false}},
      {"/big-chunked", {200, Pattern(5 * 1024 * 1024 + 3), {}, true}},
  };
  for (const auto& c : cases) server.Set(c.path, c.reply);
  for (const auto& c : cases) {
    RecordingSink sink;
    const HttpResult r = HttpGet(server.url(c.path), sink, kNoProxy);
    EXPECT_TRUE(r.ok()) << c.path << ": " << (r.err ? r.err->message : "");
    EXPECT_EQ(r.status, c.reply.status) << c.path;
    EXPECT_EQ(sink.replies, std::vector<int>{c.reply.status}) << c.path;
    EXPECT_FALSE(sink.dataBeforeReply) << c.path;
    // Compared inside EXPECT_TRUE so that a failure prints the size, not megabytes of bytes.
    EXPECT_TRUE(sink.body == c.reply.body) << c.path << ": got " << sink.body.size() << " bytes";
    // An empty body must not turn into an OnData call with size 0.
    if (c.reply.body.empty()) {
      EXPECT_EQ(sink.dataCalls, 0) << c.path;
    }
  }
}

// Decoding depends on the Content-Encoding header alone, not on how the bytes look, and its
// failures count as read failures because the head has already arrived.
TEST_F(HttpGetTest, GzipContentEncodingIsDecoded) {
  RouteServer server;
  const std::string text = "line one\nline two\n" + Pattern(300 * 1024);
  const std::string gz = Gzip(text);
  const std::multimap<std::string, std::string> gzipHeader = {{"Content-Encoding", "gzip"}};
  struct Case {
    std::string path;
    Reply reply;
    Stage stage;
    std::string result;  // the body the sink holds, or the reason of the error
  };
  // A gzip stream ends in a 4-byte CRC and a 4-byte length. Dropping the last 4 bytes cuts the
  // length, which is an unexpected EOF; "/gz-bad-crc" swaps the CRC and keeps the length, so only
  // the checksum is wrong. Two members back to back decode to their joined text, and the encoding
  // name matches in any letter case.
  const std::vector<Case> cases = {
      {"/gz", {200, gz, gzipHeader, false}, Stage::kOk, text},
      {"/gz-chunked", {200, gz, gzipHeader, true}, Stage::kOk, text},
      {"/gz-404", {404, Gzip("gone"), gzipHeader, false}, Stage::kOk, "gone"},
      {"/x-gzip",
       {200, Gzip("old name"), {{"Content-Encoding", "X-GZIP"}}, false},
       Stage::kOk,
       "old name"},
      {"/gz-members",
       {200, Gzip("one\n") + Gzip("two\n"), gzipHeader, false},
       Stage::kOk,
       "one\ntwo\n"},
      {"/gz-empty", {200, "", gzipHeader, false}, Stage::kOk, ""},
      // Without the header (or with identity) the bytes arrive as they are.
      {"/plain-gz", {200, gz, {}, false}, Stage::kOk, gz},
      {"/identity", {200, "as is", {{"Content-Encoding", "identity"}}, false}, Stage::kOk, "as is"},
      {"/corrupt",
       {200, "this is not gzip data at all", gzipHeader, false},
       Stage::kReadFailed,
       "gzip: invalid header"},
      // Whole by its length, yet the gzip stream stops short.
      {"/gz-cut",
       {200, gz.substr(0, gz.size() / 2), gzipHeader, false},
       Stage::kReadFailed,
       "unexpected EOF"},
      {"/gz-cut-chunked",
       {200, gz.substr(0, gz.size() - 4), gzipHeader, true},
       Stage::kReadFailed,
       "unexpected EOF"},
      {"/gz-bad-crc",
       {200, gz.substr(0, gz.size() - 8) + "\x01\x02\x03\x04" + gz.substr(gz.size() - 4),
        gzipHeader, false},
       Stage::kReadFailed,
       "gzip: invalid checksum"},
  };
  for (const auto& c : cases) server.Set(c.path, c.reply);
  for (const auto& c : cases) {
    RecordingSink sink;
    const HttpResult r = HttpGet(server.url(c.path + "?token=t0k3n"), sink, kNoProxy);
    EXPECT_EQ(r.stage, c.stage) << c.path << ": " << (r.err ? r.err->message : "");
    // The status survives a decoding failure: a corrupt body still reports the 200 of its head.
    EXPECT_EQ(r.status, c.reply.status) << c.path;
    EXPECT_EQ(sink.replies, std::vector<int>{c.reply.status}) << c.path;
    if (c.stage == Stage::kOk) {
      EXPECT_TRUE(sink.body == c.result) << c.path << ": got " << sink.body.size() << " bytes";
    } else {
      ASSERT_TRUE(r.err) << c.path;
      // The expected URL has no query, so this also checks that the token is left out of the
      // message.
      EXPECT_EQ(r.err->message, "GET " + server.url(c.path) + ": " + c.result);
      // Text decoded before the fault may already have been passed on, but it must be a prefix of
      // the original. An empty body passes too.
      EXPECT_EQ(text.compare(0, sink.body.size(), sink.body), 0)
          << c.path << ": only plain text passed on";
    }
  }
}

TEST_F(HttpGetTest, FollowsRedirectsToFinalReply) {
  RouteServer server;
  server.Set("/final", {200, "final body", {}, false});
  server.Set("/dir/next", {200, "next body", {}, false});
  server.Set("/up", {200, "up body", {}, false});
  struct Case {
    std::string path;
    Reply reply;
    int status;        // of the final reply
    std::string body;  // of the final reply
  };
  // Relative targets resolve against the redirecting URL: "next?q=1" from "/dir/relative" is
  // "/dir/next", and "../../up" from "/dir/sub/dotdot" climbs two levels to "/up".
  const std::vector<Case> cases = {
      {"/r301", Redirect(301, "/final"), 200, "final body"},
      {"/r302", Redirect(302, "/final"), 200, "final body"},
      {"/r303", Redirect(303, "/final"), 200, "final body"},
      {"/r307", Redirect(307, "/final"), 200, "final body"},
      {"/absolute", Redirect(302, server.url("/final")), 200, "final body"},
      {"/dir/relative", Redirect(302, "next?q=1"), 200, "next body"},
      {"/dir/sub/dotdot", Redirect(301, "../../up"), 200, "up body"},
      // 308 and other 3xx are final replies, their bodies delivered.
      {"/r308", Redirect(308, "/final", "permanent"), 308, "permanent"},
      {"/r300", Redirect(300, "/final", "choices"), 300, "choices"},
      {"/r304", Redirect(304, "/final", ""), 304, ""},
  };
  for (const auto& c : cases) server.Set(c.path, c.reply);
  for (const auto& c : cases) {
    RecordingSink sink;
    const HttpResult r = HttpGet(server.url(c.path), sink, kNoProxy);
    EXPECT_TRUE(r.ok()) << c.path << ": " << (r.err ? r.err->message : "");
    EXPECT_EQ(r.status, c.status) << c.path;
    // Exactly one status reaches the sink, that of the final reply; a followed 302 is not
    // announced.
    EXPECT_EQ(sink.replies, std::vector<int>{c.status}) << c.path;
    EXPECT_EQ(sink.body, c.body) << c.path;  // never a redirect's body
  }
}

// Pins the limit from both sides. "/c9/0" to "/c9/8" are nine redirects and "/c9/9" is the body.
// In the longer chain the ninth hop lands on "/c10/9", which redirects a tenth time and fails.
TEST_F(HttpGetTest, NineRedirectsInARowAtMost) {
  RouteServer server;
  // Chain "/cN/i" redirects to "/cN/i+1" until "/cN/N", which is final.
  for (int n : {9, 10}) {
    const std::string chain = "/c" + std::to_string(n) + "/";
    for (int i = 0; i < n; ++i)
      server.Set(chain + std::to_string(i), Redirect(302, chain + std::to_string(i + 1)));
    server.Set(chain + std::to_string(n), {200, "end of chain", {}, false});
  }
  {
    RecordingSink sink;
    const HttpResult r = HttpGet(server.url("/c9/0"), sink, kNoProxy);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message : "");
    EXPECT_EQ(sink.body, "end of chain");
  }
  {
    RecordingSink sink;
    const HttpResult r = HttpGet(server.url("/c10/0?sig=abc"), sink, kNoProxy);
    EXPECT_EQ(r.stage, Stage::kSendFailed);
    ASSERT_TRUE(r.err);
    // Names the hop whose redirect was refused, not the URL first asked for.
    EXPECT_EQ(r.err->message, "GET " + server.url("/c10/9") + ": stopped after 9 redirects");
    EXPECT_TRUE(sink.replies.empty());
    EXPECT_TRUE(sink.body.empty());
    const auto hits = server.hits();
    // The limit applies before the request goes out, so the tenth target sees no hit.
    EXPECT_EQ(std::count(hits.begin(), hits.end(), "/c10/10"), 0);
  }
}

TEST_F(HttpGetTest, RedirectsThatCannotBeFollowedFail) {
  RouteServer server;
  server.Set("/no-location", Redirect(302, ""));
  server.Set("/bad-location", Redirect(303, "http://[::1/x"));
  server.Set("/to-file", Redirect(301, "file:///etc/hostname"));
  server.Set("/to-ftp", Redirect(307, "ftp://127.0.0.1/x"));
  struct Case {
    std::string path;
    // A message that ends in ": " is compared as a prefix, for cases where the wording of the
    // reason is not pinned.
    std::string message;  // ending in ": ", the start of it
  };
  const std::vector<Case> cases = {
      {"/no-location", "GET " + server.url("/no-location") + ": redirect (302) without Location"},
      {"/bad-location",
       "GET " + server.url("/bad-location") + ": redirect (303) to a malformed Location"},
      // Only http and https are fetched, on every hop.
      {"/to-file", "GET file:///etc/hostname: "},
      {"/to-ftp", "GET ftp://127.0.0.1/x: "},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    const HttpResult r = HttpGet(server.url(c.path), sink, kNoProxy);
    EXPECT_EQ(r.stage, Stage::kSendFailed) << c.path;
    ASSERT_TRUE(r.err) << c.path;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.err->message.starts_with(c.message)) << r.err->message;
      // Some reason has to follow the prefix.
      EXPECT_GT(r.err->message.size(), c.message.size()) << r.err->message;
    } else {
      EXPECT_EQ(r.err->message, c.message);
    }
    EXPECT_TRUE(sink.replies.empty()) << c.path;
    EXPECT_TRUE(sink.body.empty()) << c.path;
  }
}

// The dividing line is a complete final head. A fault before it is kSendFailed with an untouched
// sink and status 0; a fault after it is kReadFailed, with the status and the bytes that did
// arrive.
TEST_F(HttpGetTest, FailureStageFollowsTheReplyHead) {
  const std::string part(40, 'p');
  struct Case {
    std::string name;
    std::string reply;  // raw bytes the server sends before it closes
    Stage stage;
    std::vector<int> replies;
    std::string body;
  };
  // "cut-body" promises 100 bytes and sends 40, "cut-chunked" lacks the closing zero chunk, and
  // "cut-head" lacks the blank line. "close-delimited" gives neither a length nor chunks, so there
  // the close is the proper end of the body. The 100 and 103 replies are skipped without reaching
  // the sink.
  const std::vector<Case> cases = {
      {"cut-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + part,
       Stage::kReadFailed,
       {200},
       part},
      {"cut-chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       Stage::kReadFailed,
       {200},
       "hello"},
      {"cut-404",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nabc",
       Stage::kReadFailed,
       {404},
       "abc"},
      {"garbage-head", "SSH-2.0-hello there\r\n\r\n", Stage::kSendFailed, {}, ""},
      {"bad-status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", Stage::kSendFailed, {}, ""},
      {"cut-head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Stage::kSendFailed, {}, ""},
      {"nothing", "", Stage::kSendFailed, {}, ""},
      {"interim-then-final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       Stage::kOk,
       {200},
       "ok"},
      {"close-delimited",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close",
       Stage::kOk,
       {200},
       "until close"},
  };
  for (const auto& c : cases) {
    // One server per case; it captures c by reference, which holds because the server is destroyed
    // within the same iteration.
    RawServer server([&](const std::string&) { return c.reply; });
    RecordingSink sink;
    const HttpResult r = HttpGet(server.url("/" + c.name + "?token=t0k3n"), sink, kNoProxy);
    EXPECT_EQ(r.stage, c.stage) << c.name << ": " << (r.err ? r.err->message : "");
    EXPECT_EQ(sink.replies, c.replies) << c.name;
    EXPECT_EQ(sink.body, c.body) << c.name;
    EXPECT_EQ(r.status, c.replies.empty() ? 0 : c.replies.front()) << c.name;
    if (c.stage != Stage::kOk) {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_TRUE(r.err->message.starts_with("GET " + server.url("/" + c.name) + ": "))
          << r.err->message;
      EXPECT_GT(r.err->message.size(), ("GET " + server.url("/" + c.name) + ": ").size()) << c.name;
      // Query strings can carry credentials, so the token must not turn up anywhere in the
      // message, the reason included.
      EXPECT_EQ(r.err->message.find("t0k3n"), std::string::npos) << r.err->message;
    }
  }
}

TEST_F(HttpGetTest, UnusableTargetsFailBeforeAnyReply) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort()) + "/x";
  struct Case {
    std::string url;
    std::string prefix;  // of the message
  };
  // Covers a refused connection, two schemes that are not fetched, and two strings that do not
  // parse. The message repeats the URL up to its query, even when it is no URL at all.
  const std::vector<Case> cases = {
      {refused + "?sig=secret", "GET " + refused + ": "},
      {"file:///etc/hostname", "GET file:///etc/hostname: "},
      {"ftp://127.0.0.1/x?sig=secret", "GET ftp://127.0.0.1/x: "},
      {"http://[::1/x", "GET http://[::1/x: "},
      {"not a url", "GET not a url: "},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    const HttpResult r = HttpGet(c.url, sink, kNoProxy);
    EXPECT_EQ(r.stage, Stage::kSendFailed) << c.url;
    ASSERT_TRUE(r.err) << c.url;
    EXPECT_TRUE(r.err->message.starts_with(c.prefix)) << r.err->message;
    EXPECT_GT(r.err->message.size(), c.prefix.size()) << c.url;
    EXPECT_EQ(r.err->message.find("secret"), std::string::npos) << r.err->message;
    EXPECT_TRUE(sink.replies.empty() && sink.body.empty()) << c.url;
  }
}

TEST_F(HttpGetTest, SinkErrorAbortsTransfer) {
  RouteServer server;
  // Large enough that plenty of the body is left after the first chunk, so a transfer that ran on
  // would show in the call counts.
  server.Set("/big", {200, Pattern(8 * 1024 * 1024), {}, false});
  struct Case {
    std::string name;
    bool onReply;  // fail on the head, else on the first chunk
  };
  for (const Case& c : std::vector<Case>{{"on-reply", true}, {"on-data", false}}) {
    RecordingSink sink;
    const Error want("write x.gz: no space left on device");
    (c.onReply ? sink.failOnReply : sink.failOnData) = want;
    const HttpResult r = HttpGet(server.url("/big"), sink, kNoProxy);
    EXPECT_EQ(r.stage, Stage::kSinkFailed) << c.name;
    // The sink's own error comes back unchanged, without the "GET url: " prefix that other
    // failures get.
    EXPECT_EQ(r.err, want) << c.name;
    // The status is known even when OnReply itself is what failed.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(sink.callsAfterError, 0) << c.name;
    EXPECT_EQ(sink.dataCalls, c.onReply ? 0 : 1) << c.name;
  }
}

TEST_F(HttpGetTest, ManyAtOnce) {
  RouteServer server;
  constexpr int kGets = 32;
  for (int i = 0; i < kGets; ++i) {
    // Each body differs in its leading number and its length, so a mix-up between transfers shows.
    // Number 7 is "7" plus 204807 pattern bytes, sent chunked because 7 is odd.
    server.Set("/f" + std::to_string(i),
               {200, std::to_string(i) + Pattern(200 * 1024 + i), {}, i % 2 == 1});
  }
  // Sized before the threads start and not resized after, so each thread writes its own slot
  // without a lock.
  std::vector<HttpResult> results(kGets);
  std::vector<std::string> bodies(kGets);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kGets; ++i) {
      // The index is captured by value because the loop goes on changing it; the rest is by
      // reference and outlives the threads thanks to the join below.
      threads.emplace_back([&, i] {
        RecordingSink sink;
        results[i] = HttpGet(server.url("/f" + std::to_string(i)), sink, kNoProxy);
        bodies[i] = std::move(sink.body);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kGets; ++i) {
    EXPECT_TRUE(results[i].ok()) << i << ": " << (results[i].err ? results[i].err->message : "");
    EXPECT_TRUE(bodies[i] == std::to_string(i) + Pattern(200 * 1024 + i)) << i;
  }
}

// Sets environment variables (nullopt: unsets) and puts back the old values.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // Copied before Put, since changing the variable can invalidate the pointer from getenv.
      // Unset is kept apart from empty, so the old state comes back exactly.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Put(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Put(name, value);
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxyEnv, UpperCaseWinsUnlessUnsetOrEmpty) {
  using V = std::optional<std::string>;
  struct Case {
    V upper, lower;
    std::string want;
  };
  // An empty upper-case value counts as unset and lets the lower-case one through; with neither
  // present the setting is an empty string.
  const std::vector<Case> cases = {
      {"http://upper:1", "http://lower:2", "http://upper:1"},
      {std::nullopt, "http://lower:2", "http://lower:2"},
      {"", "http://lower:2", "http://lower:2"},
      {"http://upper:1", std::nullopt, "http://upper:1"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    {
      // Sets or unsets both spellings, so values inherited from the shell cannot decide the
      // result. The scope puts them back before the next pair is tried.
      ScopedEnv env({{"HTTP_PROXY", c.upper}, {"http_proxy", c.lower}});
      EXPECT_EQ(ProxyEnv::FromEnvironment().httpProxy, c.want);
    }
    {
      ScopedEnv env({{"NO_PROXY", c.upper}, {"no_proxy", c.lower}});
      EXPECT_EQ(ProxyEnv::FromEnvironment().noProxy, c.want);
    }
    {
      ScopedEnv env({{"HTTPS_PROXY", c.upper}, {"https_proxy", c.lower}});
      EXPECT_EQ(ProxyEnv::FromEnvironment().httpsProxy, c.want);
    }
  }
}

TEST_F(HttpGetTest, GoesThroughProxyExceptForLoopback) {
  RawServer proxy([](const std::string&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  });
  RouteServer direct;
  direct.Set("/x", {200, "direct", {}, false});
  const ProxyEnv env{"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""};

  RecordingSink viaProxy;
  // Names under .invalid do not resolve, so a reply proves that the request went to the proxy and
  // that the client did not need to look up the host.
  const HttpResult r = HttpGet("http://some.host.invalid/path?q=1", viaProxy, env);
  ASSERT_TRUE(r.ok()) << (r.err ? r.err->message : "");
  EXPECT_EQ(viaProxy.body, "via proxy");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  const Request got = ParseHead(heads[0]);
  // A proxy gets the full URL in the request line, while the header list stays the same as for a
  // direct request, with no proxy header added.
  EXPECT_EQ(got.line, "GET http://some.host.invalid/path?q=1 HTTP/1.1");
  EXPECT_EQ(got.headers, (std::vector<std::string>{"Accept-Encoding: gzip",
                                                   "Host: some.host.invalid", kUserAgentLine}));

  RecordingSink bypass;
  // Goes direct although the proxy is set and no exceptions are given: loopback is exempt by
  // itself.
  const HttpResult d = HttpGet(direct.url("/x"), bypass, env);
  ASSERT_TRUE(d.ok()) << (d.err ? d.err->message : "");
  EXPECT_EQ(bypass.body, "direct");

  // The environment is read when no settings are given. A leading dot means
  // subdomains only here, unlike in libcurl's own reading of NO_PROXY, which
  // must not apply.
  {
    ScopedEnv scoped({{"HTTP_PROXY", env.httpProxy}, {"NO_PROXY", ".other.host.invalid"}});
    RecordingSink fromEnv;
    // The call has no settings argument, which is what makes HttpGet read the environment. If
    // ".other.host.invalid" also matched the bare host, the request would go direct and fail to
    // resolve.
    const HttpResult e = HttpGet("http://other.host.invalid/", fromEnv);
    ASSERT_TRUE(e.ok()) << (e.err ? e.err->message : "");
    EXPECT_EQ(fromEnv.body, "via proxy");
  }
  // One request from the first GET and one from the environment case; the loopback GET added none.
  EXPECT_EQ(proxy.heads().size(), 2u);
}

TEST_F(HttpGetTest, AnHttpsUrlTunnelsThroughItsOwnProxy) {
  // The proxy refuses the tunnel: what it was asked shows that https went
  // to HTTPS_PROXY, as a CONNECT, with no byte of the request in the clear.
  RawServer tunnels("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  RawServer plain("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  // The first value is the proxy for http and the last the one for https; they differ here so that
  // a mix-up shows.
  const ProxyEnv env{"http://127.0.0.1:" + std::to_string(plain.port()), "",
                     "http://127.0.0.1:" + std::to_string(tunnels.port())};
  RecordingSink sink;
  const HttpResult r = HttpGet("https://some.host.invalid/path?Signature=s", sink, env);
  // The 403 is the proxy's answer to CONNECT, not a reply from the target, so it counts as a
  // failure to send.
  EXPECT_EQ(r.stage, HttpResult::Stage::kSendFailed);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message.find("Signature"), std::string::npos) << r.err->message;
  const auto heads = tunnels.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The URL names no port, so the tunnel is asked for at 443, the https default.
  EXPECT_EQ(ParseHead(heads[0]).line, "CONNECT some.host.invalid:443 HTTP/1.1");
  // Searches the whole head, headers included: the proxy may learn the host but not the path.
  EXPECT_EQ(heads[0].find("path"), std::string::npos);
  EXPECT_TRUE(plain.heads().empty());
}

}  // namespace
}  // namespace cdnlog::platform
