// The loop as a whole: many transfers on a few connections, each to its end
// whatever the others do; the Referer of a redirect hop.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include "platform/http.h"

#include "platform/transfer_test_fixture.h"

namespace cdnlog::platform {
namespace {

using namespace transfer_testing;

// Two ratios of cap to load: 300 transfers over 8 slots, so that slots must be reused dozens of
// times, and 200 over 64. The open-files limit of the process must leave room for 64 transfers, or
// connectionCap() comes out lower than asked.
TEST_F(TransferSetTest, ManyTransfersShareAFewConnections) {
  struct Case {
    int cap;
    int transfers;
  };
  for (const Case& c : std::vector<Case>{{8, 300}, {64, 200}}) {
    RawServer server(Files(2ms));
    TransferSettings settings = Fast();
    settings.maxConnections = c.cap;
    TransferSet set(settings);
    // Sized once before the first Add: the set holds references to these sinks until Run is over,
    // so the vector must not grow and move them.
    std::vector<Sink> sinks(c.transfers);
    for (int i = 0; i < c.transfers; ++i) {
      EXPECT_EQ(set.Add(server.url("/f" + std::to_string(i) + "?sig=x"), sinks[i]),
                static_cast<TransferSet::Id>(i));
    }
    set.Run();
    EXPECT_EQ(set.connectionCap(), c.cap);
    for (int i = 0; i < c.transfers; ++i) {
      const HttpResult& r = set.Result(i);
      ASSERT_TRUE(r.ok()) << i << ": " << Message(r);
      EXPECT_EQ(r.status, 200);
      // PathOf drops the query, so the body expected is that of the bare path. It begins with that
      // path, so a body handed to the wrong sink shows even where two bodies have the same length.
      EXPECT_TRUE(sinks[i].body == BodyFor("/f" + std::to_string(i))) << i;
      EXPECT_EQ(sinks[i].ends, 1) << i;
      EXPECT_TRUE(sinks[i].ended && sinks[i].ended->ok()) << i;
    }
    EXPECT_LE(server.mostOpen(), c.cap);
    // Kept alive and reused: a connection per slot, not per transfer.
    EXPECT_LE(server.connections(), 2 * c.cap);
    EXPECT_EQ(set.stats().connections, static_cast<uint64_t>(server.connections()));
    // One attempt per transfer: a retry that ended well would pass the checks above but not this
    // one.
    EXPECT_EQ(set.stats().attempts, static_cast<uint64_t>(c.transfers));
  }
}

TEST_F(TransferSetTest, OthersGoOnPastARedirectAndAFailure) {
  // Declared before `server`, whose handler holds a reference to it: destruction runs in reverse
  // order, so it outlives that handler.
  RawServer elsewhere(Files());
  RawServer server([&](const std::string& head) {
    const std::string path = PathOf(head);
    if (path == "/away") {
      return RawReply{Reply(302, "moved", "Location: " + elsewhere.url("/there?t=1") + "\r\n"),
                      Then::kKeepOpen};
    }
    // The head promises 100 bytes and 5 follow, so the framing shows the body to be incomplete.
    if (path == "/cut") return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"};
    if (path == "/gone") return RawReply{Reply(404, "no such file"), Then::kKeepOpen};
    return RawReply{Reply(200, BodyFor(path)), Then::kKeepOpen, 1ms};
  });
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort()) + "/x";
  TransferSettings settings = Fast();
  settings.maxConnections = 4;
  // With no delays there is one attempt, so the cut and the refused connect are final results and
  // no sink hears OnRetry.
  settings.retryDelays.clear();
  TransferSet set(settings);
  constexpr int kTransfers = 40;
  std::vector<Sink> sinks(kTransfers);
  // The four odd transfers sit among ordinary ones, with more than four still to start after the
  // last of them: a slot lost to any of the four would show in those that follow.
  std::map<int, std::string> odd = {
      {5, server.url("/away")}, {11, server.url("/cut")}, {17, refused}, {23, server.url("/gone")}};
  for (int i = 0; i < kTransfers; ++i) {
    set.Add(odd.count(i) ? odd[i] : server.url("/f" + std::to_string(i)), sinks[i]);
  }
  set.Run();
  for (int i = 0; i < kTransfers; ++i) {
    const HttpResult& r = set.Result(i);
    switch (i) {
      case 5:
        EXPECT_TRUE(r.ok()) << Message(r);
        EXPECT_EQ(sinks[i].body, BodyFor("/there"));
        break;
      case 11:
        EXPECT_EQ(r.stage, Stage::kReadFailed) << Message(r);
        // What arrived before the cut stays with the sink; the result's stage is what tells it
        // from a whole body.
        EXPECT_EQ(sinks[i].body, "short");
        break;
      case 17:
        EXPECT_EQ(r.stage, Stage::kSendFailed) << Message(r);
        EXPECT_TRUE(Message(r).starts_with("GET " + refused + ": ")) << Message(r);
        EXPECT_NE(Message(r).find("Connection refused"), std::string::npos) << Message(r);
        EXPECT_TRUE(sinks[i].replies.empty());
        break;
      case 23:
        // A 404 that arrives whole is a completed GET: ok() speaks of the transfer, and the caller
        // must look at the status itself.
        EXPECT_TRUE(r.ok()) << Message(r);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(sinks[i].body, "no such file");
        break;
      default:
        EXPECT_TRUE(r.ok()) << i << ": " << Message(r);
        EXPECT_TRUE(sinks[i].body == BodyFor("/f" + std::to_string(i))) << i;
    }
    EXPECT_EQ(sinks[i].ends, 1) << i;
    EXPECT_TRUE(sinks[i].retries.empty()) << i;
  }
  EXPECT_EQ(elsewhere.heads().size(), 1u);
}

TEST_F(TransferSetTest, AStopEndsEveryTransferWhereItStands) {
  // Three run at once. /hang-body sends its head and half its body, /wait
  // asks to be tried in a minute (its slot goes to the next), the other
  // /hang ones never answer; two more wait for a slot. Once the server has
  // seen four requests, the stop descriptor becomes readable: every transfer
  // ends at once, stopped, each sink hearing one end; those not started
  // never reach the server.
  RawServer server([](const std::string& head) {
    const std::string path = PathOf(head);
    if (path == "/hang-body") {
      return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", Then::kHang};
    }
    if (path == "/wait") return RawReply{Reply(503, "busy", "Retry-After: 60\r\n"), Then::kKeepOpen};
    return RawReply{"", Then::kHang};
  });
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  TransferSettings settings = Fast();
  settings.maxConnections = 3;
  // Fast() caps Retry-After at 300 ms; with 60 s, /wait is still in its retry wait when the stop
  // comes.
  settings.retryAfterCeiling = 60s;
  settings.stopFd = stop[0];
  TransferSet set(settings);
  const std::vector<std::string> paths = {"/hang-body", "/wait", "/hang1", "/hang2", "/hang3", "/hang4"};
  std::vector<Sink> sinks(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) set.Add(server.url(paths[i]), sinks[i]);
  std::thread stopper([&] {
    // The four requests are /hang-body, /wait, /hang1, and /hang2 in the slot that /wait gave up.
    // The loop gives up after 2000 sleeps of 5 ms, about 10 s, and the stop is written even then,
    // so Run is not left waiting for it.
    for (int i = 0; i < 2000 && server.heads().size() < 4; ++i) std::this_thread::sleep_for(5ms);
    // The server has a request's head before the client has its reply; the pause lets "half" reach
    // the first sink, which is checked below.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(write(stop[1], "x", 1), 1);
  });
  const auto start = Clock::now();
  set.Run();
  stopper.join();
  // Above the stopper's own 10 s limit, yet far below the minute /wait was told to wait.
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(server.heads().size(), 4u);
  for (size_t i = 0; i < paths.size(); ++i) {
    const HttpResult& r = set.Result(i);
    EXPECT_TRUE(r.stopped) << paths[i];
    EXPECT_EQ(Message(r), "GET " + server.url(paths[i]) + ": stopped");
    // Only the one whose head the sink heard was cut in its body.
    EXPECT_EQ(r.stage, i == 0 ? Stage::kReadFailed : Stage::kSendFailed) << paths[i];
    EXPECT_EQ(sinks[i].ends, 1) << paths[i];
  }
  EXPECT_EQ(sinks[0].body, "half");
  // OnRetry is heard when the wait begins, not when the next attempt starts: /wait was told of a
  // second attempt that the stop then prevented.
  EXPECT_EQ(sinks[1].retries.size(), 1u);
  close(stop[0]);
  close(stop[1]);
}

// The Referer header of a request head, or "".
std::string RefererOf(const std::string& head) {
  // The leading CRLF ties the match to the start of a header line; the 11 below is the length of
  // this whole pattern, CRLF included.
  const size_t at = head.find("\r\nReferer: ");
  if (at == std::string::npos) return "";
  const size_t start = at + 11;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST_F(TransferSetTest, RefererKeepsItsQueryOnlyWithinItsOrigin) {
  RawServer other(Reply(200, "there"));
  RawServer server([&](const std::string& head) {
    const std::string path = PathOf(head);
    // The first hop stays on this server through a relative Location; any other path is sent on to
    // `other`, so one GET crosses both kinds of redirect.
    if (path == "/start") return RawReply{Reply(302, "", "Location: /same?x=2\r\n")};
    return RawReply{Reply(302, "", "Location: " + other.url("/other?y=3") + "\r\n")};
  });
  TransferSet set(Fast());
  Sink sink;
  set.Add(server.url("/start?sig=1#f"), sink);
  set.Run();
  ASSERT_TRUE(set.Result(0).ok()) << Message(set.Result(0));
  EXPECT_EQ(sink.body, "there");
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(RefererOf(heads[0]), "");
  // Same origin: the query stays, but the fragment "#f" goes.
  EXPECT_EQ(RefererOf(heads[1]), server.url("/start?sig=1"));
  ASSERT_EQ(other.heads().size(), 1u);
  // The other server is another origin, so "?x=2" of the hop before is cut off and the path
  // remains.
  EXPECT_EQ(RefererOf(other.heads()[0]), server.url("/same"));
}

// The query survives when scheme, host and port all agree, after letter case and default ports are
// evened out: "H:80" matches "h" over http. A change of scheme or port alone drops it, as does a
// host that merely begins with the same text. User name and password go even within one origin.
TEST(RefererFor, Table) {
  struct Case {
    std::string from, to, referer;
  };
  const std::vector<Case> cases = {
      {"http://h/a?sig=1", "http://h/b", "http://h/a?sig=1"},
      {"http://h/a?sig=1", "/b", "http://h/a"},  // not a URL: no origin to share
      {"http://h/a?sig=1#frag", "http://H:80/b?x", "http://h/a?sig=1"},
      {"http://user:pw@h/a?sig=1", "http://h/b", "http://h/a?sig=1"},
      {"http://h/a?sig=1", "http://h:8080/b", "http://h/a"},
      {"http://h/a?sig=1", "https://h/b", "http://h/a"},
      {"https://h/a?sig=1", "https://h:443/b", "https://h/a?sig=1"},
      {"http://h/a?sig=1", "http://g/b", "http://h/a"},
      {"http://h/a?sig=1", "http://h.evil.org/b", "http://h/a"},
      {"http://127.0.0.1:81/a?s", "http://localhost:81/a", "http://127.0.0.1:81/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(RefererFor(c.from, c.to), c.referer) << c.from << " -> " << c.to;
}

// Origins come out in one spelling, fit for comparing as strings: lower-case host, no trailing
// dot, port written out (80 or 443 when the URL has none), no user name or password. An IPv6 host
// loses its brackets, so the result is not itself a URL to parse again. A relative reference gives
// an empty string.
TEST(OriginOf, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://H.Example.COM/a?q", "http://h.example.com:80"},
      {"https://h./a", "https://h:443"},
      {"http://[::1]:8080/", "http://::1:8080"},
      {"http://user:pw@h:81/", "http://h:81"},
      {"/relative", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(OriginOf(url), origin) << url;
}

}  // namespace
}  // namespace cdnlog::platform
