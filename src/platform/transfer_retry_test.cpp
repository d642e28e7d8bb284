// What is tried again, after what wait, and what a wait holds.
#include <gtest/gtest.h>

#include <thread>

#include "platform/transfer_test_fixture.h"

namespace cdnlog::platform {
namespace {

using namespace transfer_testing;

// Each case runs one transfer in a set of its own against a server that plays back the scripted
// replies. The result, what the sink heard, the number of requests and the retry notices must then
// all agree with the table row.
TEST_F(TransferSetTest, TransientFailuresAreTriedAgain) {
  const std::string ok = Reply(200, "the whole body");
  // The head promises 100 bytes and 40 follow, so the body is 60 bytes short whether the server
  // then closes or hangs.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'p');
  // What the sink holds after an attempt cut in its body.
  struct Case {
    // More than a label: it is the URL path, and the loop picks special settings or a failing sink
    // by it, so renaming a case can change what it tests.
    std::string name;
    std::vector<RawReply> replies;  // the n-th request gets the n-th, or the last
    Stage stage;
    int status;
    std::vector<int> heard;           // the statuses the sink heard, in order
    std::string body;                 // what the sink holds at the end
    std::vector<std::string> retries;  // each reason; "GET URL: ..." as "GET: "
  };
  const Error diskFull("create x.gz: no space left on device");
  const std::string unavailable = Reply(503, "busy");
  const std::vector<Case> cases = {
      {"503-once", {{unavailable}, {ok}}, Stage::kOk, 200, {200}, "the whole body",
       {"503 Service Unavailable"}},
      {"408-once", {{Reply(408, "")}, {ok}}, Stage::kOk, 200, {200}, "the whole body",
       {"408 Request Timeout"}},
      {"500-502-504", {{Reply(500, "")}, {Reply(502, "")}, {Reply(504, "")}, {ok}}, Stage::kOk,
       200, {200}, "the whole body",
       {"500 Internal Server Error", "502 Bad Gateway", "504 Gateway Timeout"}},
      {"closed-without-reply", {{""}, {ok}}, Stage::kOk, 200, {200}, "the whole body", {"GET: "}},
      {"body-cut-short", {{cut}, {ok}}, Stage::kOk, 200, {200, 200}, "the whole body", {"GET: "}},
      {"stalled-in-body", {{cut, Then::kHang}, {ok}}, Stage::kOk, 200, {200, 200},
       "the whole body", {"GET: stalled: nothing received for 1 s"}},
      {"stalled-before-head", {{"", Then::kHang}, {ok}}, Stage::kOk, 200, {200},
       "the whole body", {"GET: stalled: nothing received for 1 s"}},
      // The last attempt's reply goes to the sink, whatever its status.
      {"always-503", {{unavailable}}, Stage::kOk, 503, {503}, "busy",
       {"503 Service Unavailable", "503 Service Unavailable", "503 Service Unavailable"}},
      {"always-cut", {{cut}}, Stage::kReadFailed, 200, {200, 200, 200, 200}, std::string(40, 'p'),
       {"GET: ", "GET: ", "GET: "}},
      // Not tried again.
      {"404", {{Reply(404, "not here")}, {ok}}, Stage::kOk, 404, {404}, "not here", {}},
      {"403", {{Reply(403, "no")}, {ok}}, Stage::kOk, 403, {403}, "no", {}},
      {"sink-fails", {{ok}}, Stage::kSinkFailed, 200, {200}, "", {}},
      {"no-location", {{Reply(302, "")}, {ok}}, Stage::kSendFailed, 0, {}, "", {}},
      {"to-ftp", {{Reply(301, "", "Location: ftp://127.0.0.1/x\r\n")}, {ok}}, Stage::kSendFailed,
       0, {}, "", {}},
      {"br", {{Reply(200, "xx", "Content-Encoding: br\r\n")}, {ok}}, Stage::kSendFailed, 0, {}, "",
       {}},
      // A reply that was to be decoded (the API call's) and does not decode.
      {"corrupt-gzip-reply", {{Reply(200, "not gzip at all", "Content-Encoding: gzip\r\n")}, {ok}},
       Stage::kReadFailed, 200, {200}, "", {}},
      {"garbage-head", {{"SSH-2.0-hello\r\n\r\n"}, {ok}}, Stage::kSendFailed, 0, {}, "", {}},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    // The index stops at the last reply: always-503 has one, so all four of its requests get index
    // 0, while 500-502-504 walks through 0, 1, 2 and 3. The counter is declared before the server
    // because the handler holds a reference to it.
    RawServer server([&](const std::string&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
    TransferSettings settings = Fast();
    // Must agree with the "nothing received for 1 s" in the expected reasons.
    if (c.name.starts_with("stalled")) settings.stallTime = 1s;
    if (c.name == "corrupt-gzip-reply") settings.coding = BodyCoding::kDecoded;
    TransferSet set(settings);
    Sink sink;
    if (c.name == "sink-fails") sink.failOnReply = diskFull;
    const std::string url = server.url("/" + c.name);
    // The query is there to be missed: the expected reasons are built from the URL without it, and
    // the final message must not contain it either.
    set.Add(url + "?sig=secret", sink);
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_EQ(r.stage, c.stage) << c.name << ": " << Message(r);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(sink.replies, c.heard) << c.name;
    EXPECT_EQ(sink.body, c.body) << c.name;
    // Every retry costs one more request, so three retries mean four request heads.
    EXPECT_EQ(server.heads().size(), c.retries.size() + 1) << c.name;
    // The loop below indexes the sink's list by the table's length, so a mismatch has to end the
    // test here.
    ASSERT_EQ(sink.retries.size(), c.retries.size()) << c.name;
    for (size_t i = 0; i < c.retries.size(); ++i) {
      // A notice carries the number of the attempt to come: the first retry, i = 0, announces
      // attempt 2.
      EXPECT_EQ(sink.retries[i].first, static_cast<int>(i) + 2) << c.name;
      std::string want = c.retries[i];
      // A status tried again comes with its code, a fault with 0.
      EXPECT_EQ(sink.retriedStatuses[i], want.starts_with("GET: ") ? 0 : std::stoi(want)) << c.name;
      // Drops the five characters of "GET: " and puts the real URL in, so "GET: stalled: ..."
      // becomes "GET <url>: stalled: ...". A bare "GET: " becomes a prefix that ends in ": ".
      if (want.starts_with("GET: ")) want = "GET " + url + ": " + want.substr(5);
      // With no wording in the table, the reason need only start with the prefix and say something
      // after it.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(sink.retries[i].second.starts_with(want)) << c.name << ": " << sink.retries[i].second;
        EXPECT_GT(sink.retries[i].second.size(), want.size()) << c.name;
      } else {
        EXPECT_EQ(sink.retries[i].second, want) << c.name;
      }
    }
    // The sink learns the number of attempts allowed only from a retry notice, so cases without a
    // retry have nothing to compare.
    if (!c.retries.empty()) {
      EXPECT_EQ(sink.attempts, 4) << c.name;
    }
    // However many attempts ran, the sink hears a single end.
    EXPECT_EQ(sink.ends, 1) << c.name;
    EXPECT_EQ(Message(r).find("secret"), std::string::npos) << Message(r);
    if (c.name == "sink-fails") {
      EXPECT_EQ(r.err, diskFull);
    }
  }
}

TEST_F(TransferSetTest, RetryAfterIsHonouredUpToTheCeiling) {
  // Waits of 5 ms, a ceiling of 300 ms: each of these waits the ceiling.
  const std::string anHourAhead = [] {
    const std::time_t t = std::time(nullptr) + 3600;
    std::tm tm{};
    // The text ends in GMT, so the fields must be UTC; local time would shift the hour.
    gmtime_r(&t, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(date);
  }();
  // Seconds just above the ceiling (1000 ms against 300), seconds too many for a 32-bit integer,
  // and the date form of the header.
  for (const std::string& value : {std::string("1"), std::string("99999999999"), anHourAhead}) {
    size_t n = 0;
    RawServer server([&](const std::string&) {
      return RawReply{n++ == 0 ? Reply(429, "", "Retry-After: " + value + "\r\n") : Reply(200, "ok")};
    });
    TransferSet set(Fast());
    Sink sink;
    set.Add(server.url("/x"), sink);
    set.Run();
    EXPECT_TRUE(set.Result(0).ok()) << value << ": " << Message(set.Result(0));
    EXPECT_EQ(sink.body, "ok") << value;
    ASSERT_EQ(sink.retries.size(), 1u) << value;
    EXPECT_EQ(sink.retries[0].second, "429 Too Many Requests");
    // The schedule alone would wait about 5 ms, so a gap of 300 ms shows that the header counted.
    // There is no upper bound here, so a slow machine does not fail the check.
    EXPECT_GE(sink.repliedAt - sink.retriedAt, 300ms) << value;
  }
}

// The first attempt meets a closed port. The retry notice reaches the sink before the wait is
// scheduled, so a server started inside it is there for the second attempt.
TEST_F(TransferSetTest, AConnectionRefusedOnceIsTriedAgain) {
  const int port = testing_support::ClosedLoopbackPort();
  std::unique_ptr<RawServer> late;
  Sink sink;
  sink.onRetry = [&] {
    // A further notice must not try to bind the same port again.
    if (!late) {
      late = std::make_unique<RawServer>(
          [](const std::string&) { return RawReply{Reply(200, "late but here")}; }, port);
    }
  };
  TransferSet set(Fast());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  set.Add(url, sink);
  set.Run();
  EXPECT_TRUE(set.Result(0).ok()) << Message(set.Result(0));
  EXPECT_EQ(sink.body, "late but here");
  ASSERT_EQ(sink.retries.size(), 1u);
  EXPECT_TRUE(sink.retries[0].second.starts_with("GET " + url + ": ")) << sink.retries[0].second;
}

TEST_F(TransferSetTest, AWaitingRetryHoldsNoSlot) {
  // One slot. The first transfer is refused with 503 every time and waits
  // 200 ms before each attempt; the others run in its waits.
  RawServer busy([](const std::string&) { return RawReply{Reply(503, "busy")}; });
  RawServer files(Files());
  TransferSettings settings = Fast();
  settings.maxConnections = 1;
  settings.retryDelays = {200ms, 200ms, 200ms};
  TransferSet set(settings);
  std::vector<std::string> ends;
  // Sized once, before any Add: the set keeps a pointer to each sink, and growing the vector would
  // move them.
  std::vector<Sink> sinks(3);
  // The index is captured by value, since the callback runs after this loop is over.
  for (int i = 0; i < 3; ++i) sinks[i].onEnd = [&ends, i] { ends.push_back(std::to_string(i)); };
  set.Add(busy.url("/busy"), sinks[0]);
  set.Add(files.url("/a"), sinks[1]);
  set.Add(files.url("/b"), sinks[2]);
  set.Run();
  // Transfer 0 starts first but gives its slot back on each 503, so 1 and 2 finish during its
  // waits and it ends last.
  EXPECT_EQ(ends, (std::vector<std::string>{"1", "2", "0"}));
  EXPECT_EQ(set.Result(0).status, 503);
  // Three delays allow four attempts: the first and one after each wait.
  EXPECT_EQ(busy.heads().size(), 4u);
  EXPECT_EQ(sinks[1].body, BodyFor("/a"));
  EXPECT_EQ(sinks[2].body, BodyFor("/b"));
}

}  // namespace
}  // namespace cdnlog::platform
