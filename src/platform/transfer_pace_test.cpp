// The low-speed rule: a transfer that brings too little in a window is cut and
// tried again, unless it only had its share of a slow link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/transfer_pace.h"
#include "platform/transfer_test_fixture.h"

namespace cdnlog::platform {
namespace {

using namespace transfer_testing;

TEST_F(TransferSetTest, ATransferTooSlowForTheLowSpeedLimitIsTriedAgain) {
  // A byte every 5 ms, 200 bytes a second, never silent long enough to stall;
  // windows of 500 ms. Under a limit of 1024 bytes a second a window must
  // bring 512 bytes: cut, then the second attempt comes at full speed. Under
  // a limit of 10 bytes a second, 5 are enough (a busy machine may slow the
  // server down): it goes on to its end.
  struct Case {
    uint64_t limit;
    bool cut;
  };
  const std::string body(150, 'b');
  for (const Case& c : {Case{1024, true}, Case{10, false}}) {
    size_t n = 0;
    RawServer server([&](const std::string&) {
      const std::string reply = Reply(200, body);
      if (n++ > 0) return RawReply{reply};
      return RawReply{reply, Then::kClose, 0ms, 5ms, reply.size() - body.size()};
    });
    TransferSettings settings = Fast();
    settings.lowSpeedLimit = c.limit;
    settings.lowSpeedTime = 500ms;
    TransferSet set(settings);
    Sink sink;
    const std::string url = server.url("/slow");
    set.Add(url, sink);
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_TRUE(r.ok()) << c.limit << ": " << Message(r);
    EXPECT_EQ(sink.body, body) << c.limit;
    EXPECT_EQ(server.heads().size(), c.cut ? 2u : 1u) << c.limit;
    if (!c.cut) {
      EXPECT_TRUE(sink.retries.empty()) << c.limit;
      continue;
    }
    ASSERT_EQ(sink.retries.size(), 1u);
    const std::string& reason = sink.retries[0].second;
    const std::string prefix = "GET " + url + ": too slow: ";
    ASSERT_TRUE(reason.starts_with(prefix) && reason.ends_with(" bytes in 500 ms")) << reason;
    const uint64_t bytes = std::stoull(reason.substr(prefix.size()));
    EXPECT_LT(bytes, 512u) << reason;
    EXPECT_GT(bytes, 0u) << reason;
  }
}

TEST(PaceRule, AWindowThatBroughtTooLittleIsJudgedAgainstTheLink) {
  // Windows of 1 s that must bring 1000 bytes, on a hop that shares its link
  // with `running` others; the others bring `others` bytes meanwhile.
  using transfer::LinkMeter;
  using transfer::Pace;
  using transfer::PaceRule;
  struct Case {
    const char* what;
    uint64_t mine;
    uint64_t others;
    int running;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"enough on its own", 1000, 0, 1, false},
      {"alone and too slow", 999, 0, 1, true},
      {"its even share of a slow link", 128, 63 * 128, 64, false},
      {"an eighth of its share", 16, 8176, 64, false},
      {"less than an eighth: stuck beside the others", 15, 8177, 64, true},
      {"nothing beside the others", 0, 8192, 64, true},
      {"the whole link too slow", 10, 900, 64, true},
  };
  const PaceRule rule(10s, 1000, 1s);
  for (const Case& c : cases) {
    LinkMeter link;
    link.SetRunning(c.running);
    Pace pace;
    pace.link = &link;
    const auto start = Clock::now();
    pace.Start(start);
    pace.Arrived(c.mine, start + 500ms);
    link.Arrived(c.others);
    const auto why = rule.Judge(pace, start + 1s);
    EXPECT_EQ(why.has_value(), c.cut) << c.what;
    if (why) {
      EXPECT_EQ(*why, "too slow: " + std::to_string(c.mine) + " bytes in 1 s") << c.what;
    } else {
      // The next window starts where this one ended, and is judged alone.
      EXPECT_EQ(pace.windowStart, start + 1s) << c.what;
      EXPECT_EQ(pace.windowBytes, 0u) << c.what;
    }
  }
}

TEST_F(TransferSetTest, ASlowLinkSharedByManyTransfersFailsNone) {
  // 64 transfers through a link of 8 KiB/s: each gets 128 bytes a second,
  // an eighth of the 1024 that a window of 500 ms asks of a transfer alone,
  // while the link brings eight times that. Every byte comes: no transfer is
  // cut.
  constexpr int kTransfers = 64;
  const std::string body(256, 'a');
  RawServer server([&](const std::string& head) {
    return RawReply{Reply(200, body + PathOf(head)), Then::kKeepOpen};
  });
  server.LimitRate(kTransfers * 128);
  TransferSettings settings = Fast();
  settings.lowSpeedLimit = 1024;
  settings.lowSpeedTime = 500ms;
  TransferSet set(settings);
  std::vector<Sink> sinks(kTransfers);
  for (int i = 0; i < kTransfers; ++i) set.Add(server.url("/f" + std::to_string(i)), sinks[i]);
  set.Run();
  for (int i = 0; i < kTransfers; ++i) {
    const HttpResult& r = set.Result(i);
    EXPECT_TRUE(r.ok()) << i << ": " << Message(r);
    EXPECT_EQ(sinks[i].body, body + "/f" + std::to_string(i)) << i;
    for (const auto& [attempt, why] : sinks[i].retries) ADD_FAILURE() << i << ": cut: " << why;
  }
  EXPECT_EQ(server.heads().size(), static_cast<size_t>(kTransfers));
}

TEST_F(TransferSetTest, AStuckServerBesideASlowLinkStillEnds) {
  // 16 transfers share a link of 8 KiB/s, each too slow on its own for the
  // 1024 bytes a second asked; beside them a server that sends a byte every
  // 100 ms, never silent long enough to stall. It gets far less than an
  // eighth of an even share: each of its four attempts is cut at its first
  // window; the others all arrive without a cut.
  constexpr int kTransfers = 16;
  const std::string body(1536, 'b');
  RawServer link([&](const std::string&) { return RawReply{Reply(200, body), Then::kKeepOpen}; });
  link.LimitRate(kTransfers * 512);
  RawServer stuck([&](const std::string&) {
    const std::string reply = Reply(200, body);
    return RawReply{reply, Then::kClose, 0ms, 100ms, reply.size() - body.size()};
  });
  TransferSettings settings = Fast();
  settings.lowSpeedLimit = 1024;
  settings.lowSpeedTime = 500ms;
  TransferSet set(settings);
  Sink stuckSink;
  const std::string stuckUrl = stuck.url("/stuck");
  set.Add(stuckUrl, stuckSink);
  std::vector<Sink> sinks(kTransfers);
  for (int i = 0; i < kTransfers; ++i) set.Add(link.url("/f" + std::to_string(i)), sinks[i]);
  set.Run();

  const HttpResult& r = set.Result(0);
  EXPECT_EQ(r.stage, Stage::kReadFailed) << Message(r);
  const std::string prefix = "GET " + stuckUrl + ": too slow: ";
  EXPECT_TRUE(Message(r).starts_with(prefix) && Message(r).ends_with(" bytes in 500 ms")) << Message(r);
  EXPECT_EQ(stuckSink.retries.size(), 3u);
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_TRUE(set.Result(i + 1).ok()) << i << ": " << Message(set.Result(i + 1));
    EXPECT_EQ(sinks[i].body, body) << i;
    EXPECT_TRUE(sinks[i].retries.empty()) << i;
  }
}

}  // namespace
}  // namespace cdnlog::platform
