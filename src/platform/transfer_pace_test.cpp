// The low-speed rule: a transfer that brings too little in a window is cut and
// tried again.
#include <gtest/gtest.h>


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

}  // namespace
}  // namespace cdnlog::platform
