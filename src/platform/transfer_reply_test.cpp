// One hop's reply: the codings taken, the framing that proves a body whole,
// and the replies not taken, whose bodies keep their connection.
#include <gtest/gtest.h>

#include <thread>

#include "platform/transfer_test_fixture.h"
#include "support/netns.h"

namespace cdnlog::platform {
namespace {

using namespace transfer_testing;

TEST_F(TransferSetTest, OnlyGzipOrNoContentEncodingIsTaken) {
  // A stored .gz, and the same compressed again on the way.
  const std::string gz = Gzip("plain text\n");
  const std::string gzgz = Gzip(gz);
  struct Case {
    std::string headers;  // Content-Encoding lines
    std::string body;
    bool taken;
    std::string decoded;   // the body the sink holds when replies are decoded, or the error's reason
    std::string asStored;  // the body it holds when a gzip label may mark the stored file
  };
  const std::vector<Case> cases = {
      {"", "as is", true, "as is", "as is"},
      {"Content-Encoding: identity\r\n", "as is", true, "as is", "as is"},
      // An object store's label on a .gz: the bytes are the file.
      {"Content-Encoding: gzip\r\n", gz, true, "plain text\n", gz},
      {"Content-Encoding: GZip\r\n", gz, true, "plain text\n", gz},
      {"Content-Encoding: x-gzip\r\n", gz, true, "plain text\n", gz},
      {"Content-Encoding: identity, gzip\r\n", gz, true, "plain text\n", gz},
      // A .gz compressed again on the way: its decoding is the file.
      {"Content-Encoding: gzip\r\n", gzgz, true, gz, gz},
      // A label on bytes that do not decode: as they came (the file's own
      // check finds what they are).
      {"Content-Encoding: gzip\r\n", "<html>not gzip</html>", false, "gzip: invalid header",
       "<html>not gzip</html>"},
      {"Content-Encoding: gzip, gzip\r\n", Gzip(gz), false, "unsupported Content-Encoding: gzip, gzip", ""},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", Gzip(gz), false,
       "unsupported Content-Encoding: gzip, gzip", ""},
      {"Content-Encoding: deflate\r\n", "x", false, "unsupported Content-Encoding: deflate", ""},
      {"Content-Encoding: br\r\n", "x", false, "unsupported Content-Encoding: br", ""},
      {"Content-Encoding: gzip, br\r\n", "x", false, "unsupported Content-Encoding: gzip, br", ""},
  };
  for (const Case& c : cases) {
    for (const BodyCoding coding : {BodyCoding::kDecoded, BodyCoding::kAsStored}) {
      const bool decoded = coding == BodyCoding::kDecoded;
      SCOPED_TRACE(c.headers + c.body.substr(0, 6) + (decoded ? " decoded" : " as stored"));
      RawServer server(Reply(200, c.body, c.headers));
      TransferSettings settings = Fast();
      settings.coding = coding;
      TransferSet set(settings);
      Sink sink;
      set.Add(server.url("/x?sig=1"), sink);
      set.Run();
      const HttpResult& r = set.Result(0);
      // Only a reply that is to be decoded asks for a coding.
      ASSERT_EQ(server.heads().size(), 1u);
      EXPECT_EQ(server.heads()[0].find("Accept-Encoding: gzip\r\n") != std::string::npos, decoded);
      if (c.taken || (!decoded && !c.asStored.empty())) {
        EXPECT_TRUE(r.ok()) << Message(r);
        EXPECT_EQ(sink.body, decoded ? c.decoded : c.asStored);
      } else if (c.asStored.empty()) {
        EXPECT_EQ(r.stage, Stage::kSendFailed);
        EXPECT_EQ(Message(r), "GET " + server.url("/x") + ": " + c.decoded);
        EXPECT_TRUE(sink.replies.empty() && sink.body.empty());
        EXPECT_TRUE(sink.retries.empty());
      } else {
        // Heard, then failed in its body: not the file.
        EXPECT_EQ(r.stage, Stage::kReadFailed);
        EXPECT_EQ(Message(r), "GET " + server.url("/x") + ": " + c.decoded);
        EXPECT_TRUE(sink.retries.empty());
      }
    }
  }
}

TEST_F(TransferSetTest, ABodyIsWholeOnlyWhenItsFramingProvesIt) {
  using CloseEnd = TransferOptions::CloseEnd;
  // A file of two gzip members: a close right after the first leaves a body
  // that inflates cleanly, and is half of the file.
  const std::string first = Gzip("the first member's lines\n");
  const std::string file = first + Gzip("the second member's lines\n");
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunkedHead = head + "Transfer-Encoding: chunked\r\n\r\n";
  const TransferOptions trusted;
  const TransferOptions listed{CloseEnd::kSize, file.size()};
  const TransferOptions unknown{CloseEnd::kNever, 0};
  const std::string closedEarly = "the connection closed after " + std::to_string(first.size()) +
                                  " bytes of a body of unknown length";
  const std::string listing = " bytes the listing gives";
  struct Case {
    std::string name;
    std::string reply;  // the first attempt's; a second gets the file with a Content-Length
    TransferOptions options;
    std::string reason;  // of the first attempt's failure; "" when it is taken
  };
  const std::vector<Case> cases = {
      // Close-delimited: the caller's options decide.
      {"cut-at-member", head + "\r\n" + first, listed,
       closedEarly + ", not the " + std::to_string(file.size()) + listing},
      {"http10-cut", "HTTP/1.0 200 OK\r\n\r\n" + first, listed,
       closedEarly + ", not the " + std::to_string(file.size()) + listing},
      {"whole-by-size", head + "\r\n" + file, listed, ""},
      {"http10-whole-by-size", "HTTP/1.0 200 OK\r\n\r\n" + file, listed, ""},
      {"longer", head + "\r\n" + file + "trailing junk", listed,
       "the body of unknown length is longer than the " + std::to_string(file.size()) + listing},
      {"no-size-to-prove", head + "\r\n" + file, unknown,
       "the connection closed after " + std::to_string(file.size()) +
           " bytes of a body of unknown length, and no size from the listing proves it whole"},
      {"trusted-close", head + "\r\n" + first, trusted, ""},
      // The size is the file's: the decoding of a .gz compressed again on
      // the way, or the bytes as they came for one stored with a gzip label.
      {"gzip-coded-whole",
       head + "Content-Encoding: gzip\r\n\r\n" + Gzip(file), listed, ""},
      {"gzip-label-on-the-stored-file-whole", head + "Content-Encoding: gzip\r\n\r\n" + file, listed, ""},
      {"gzip-label-on-the-stored-file-cut", head + "Content-Encoding: gzip\r\n\r\n" + first, listed,
       closedEarly + ", not the " + std::to_string(file.size()) + listing},
      // Framed bodies: the framing decides, whatever the options.
      {"chunked-whole", chunkedHead + Chunk(first) + Chunk(file.substr(first.size())) + "0\r\n\r\n",
       unknown, ""},
      {"http10-chunked-whole", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(file) + "0\r\n\r\n",
       unknown, ""},
      {"chunked-before-last-chunk", chunkedHead + Chunk(first), trusted, "*"},
      {"chunked-inside-a-chunk", chunkedHead + Chunk(file).substr(0, 20), trusted, "*"},
      {"length-whole", Reply(200, file), unknown, ""},
      {"length-cut", head + "Content-Length: " + std::to_string(file.size()) + "\r\n\r\n" + first,
       trusted, "*"},
      // Not the file: taken as sent.
      {"404-close-delimited", "HTTP/1.1 404 Not Found\r\n\r\nno such file", listed, ""},
  };
  for (const Case& c : cases) {
    size_t n = 0;
    RawServer server([&](const std::string&) {
      return RawReply{n++ == 0 ? c.reply : Reply(200, file)};
    });
    TransferSet set(Fast());
    Sink sink;
    const std::string url = server.url("/" + c.name);
    set.Add(url, sink, c.options);
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_TRUE(r.ok()) << c.name << ": " << Message(r);
    if (c.reason.empty()) {
      EXPECT_TRUE(sink.retries.empty()) << c.name << ": " << sink.retries.front().second;
      if (c.name.starts_with("404")) {
        EXPECT_EQ(r.status, 404);
      } else {
        EXPECT_TRUE(sink.body == (c.name == "trusted-close" ? first : file)) << c.name;
      }
      continue;
    }
    // A cut: tried again, and the second attempt brings the file.
    ASSERT_EQ(sink.retries.size(), 1u) << c.name;
    if (c.reason != "*") {
      EXPECT_EQ(sink.retries[0].second, "GET " + url + ": " + c.reason);
    }
    EXPECT_EQ(sink.retriedStatuses[0], 0) << c.name;
    EXPECT_TRUE(sink.body == file) << c.name;
    EXPECT_EQ(server.heads().size(), 2u) << c.name;
  }
}

TEST_F(TransferSetTest, ABodyPastTwiceItsListedSizeIsCutAndTriedAgain) {
  // The listing gives 8 KiB; a server sends valid gzip without end. Each
  // attempt is cut once the body passes twice that and 1 MiB, on the wire or
  // decoded (or at once, for a Content-Length past it), then tried again; a
  // file that only grew somewhat since it was listed is taken whole.
  const TransferOptions listed{TransferOptions::CloseEnd::kSize, 8192};
  const uint64_t bound = 2 * 8192 + (1 << 20);
  const std::string member = Gzip(std::string(4000, 'l'), 0);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const std::string passed = "it passed " + std::to_string(bound) + " bytes, twice that and 1 MiB";
  const std::string grown = Gzip(std::string(20000, 'g'), 0);
  struct Case {
    std::string name;
    std::string head;
    std::string repeated;  // sent again and again after the head
    std::string reason;    // after "the body is longer than the 8192 bytes the listing gives: ";
                           // "" when the body is taken
  };
  const std::vector<Case> cases = {
      {"chunked", chunked + "\r\n", Chunk(member), passed},
      {"a terabyte's Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n",
       member, "its Content-Length is 1099511627776, more than twice that and 1 MiB"},
      // Under "Content-Encoding: gzip": members of nothing decode to nothing,
      // so only the bytes on the wire grow; a member of zeros decodes to a
      // MiB, so the decoded bytes outgrow the wire.
      {"coded, nothing decoded", chunked + "Content-Encoding: gzip\r\n\r\n", Chunk(Gzip("")), passed},
      {"coded, much decoded", chunked + "Content-Encoding: gzip\r\n\r\n",
       Chunk(Gzip(std::string(1 << 20, '\0'))), passed},
      {"grown since listed", chunked + "\r\n" + Chunk(grown) + "0\r\n\r\n", "", ""},
  };
  for (const Case& c : cases) {
    RawServer server([&](const std::string&) {
      RawReply reply{c.head};
      reply.repeat = c.repeated;
      return reply;
    });
    TransferSet set(Fast());
    Sink sink;
    uint64_t most = 0;
    sink.onRetry = [&] { most = std::max<uint64_t>(most, sink.body.size()); };
    const std::string url = server.url("/x.gz");
    set.Add(url, sink, listed);
    set.Run();
    const HttpResult& r = set.Result(0);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << Message(r);
      EXPECT_TRUE(sink.body == grown) << c.name;
      EXPECT_TRUE(sink.retries.empty()) << c.name;
      continue;
    }
    const std::string why =
        "GET " + url + ": the body is longer than the 8192 bytes the listing gives: " + c.reason;
    EXPECT_EQ(r.stage, Stage::kReadFailed) << c.name;
    EXPECT_EQ(Message(r), why) << c.name;
    ASSERT_EQ(sink.retries.size(), 3u) << c.name;
    EXPECT_EQ(sink.retries[0].second, why) << c.name;
    EXPECT_EQ(server.heads().size(), 4u) << c.name;
    // What reached the sink stayed within the bound.
    most = std::max<uint64_t>(most, sink.body.size());
    EXPECT_LE(most, bound) << c.name;
    if (c.name.starts_with("a terabyte")) {
      EXPECT_TRUE(sink.replies.empty()) << c.name;  // refused at its head: no file for it
    }
  }
}

TEST_F(TransferSetTest, AnUnsupportedTransferEncodingFailsAtTheHead) {
  const std::string body = Gzip("log lines\n");
  for (const std::string coding : {"gzip, chunked", "gzip", "identity, chunked", "chunked, chunked",
                                   "deflate"}) {
    RawServer server(RawServer::ReplyHandler([&](const std::string&) {
      return RawReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + Chunk(body) +
                      "0\r\n\r\n"};
    }));
    TransferSet set(Fast());
    Sink sink;
    set.Add(server.url("/x?sig=1"), sink, {TransferOptions::CloseEnd::kNever, 0});
    set.Run();
    const HttpResult& r = set.Result(0);
    EXPECT_EQ(r.stage, Stage::kSendFailed) << coding;
    EXPECT_EQ(Message(r), "GET " + server.url("/x") + ": unsupported Transfer-Encoding: " + coding);
    EXPECT_TRUE(sink.replies.empty() && sink.body.empty()) << coding;
    EXPECT_TRUE(sink.retries.empty()) << coding;
    EXPECT_EQ(server.heads().size(), 1u) << coding;
  }
}

TEST_F(TransferSetTest, RepliesNotTakenKeepTheirConnection) {
  // Two transfers, one at a time: the first meets a reply it does not take,
  // the second comes after it. A short body of such a reply is read and
  // dropped, and the connection goes on to the next request; a long one is
  // cut, and the next request needs a connection of its own.
  const std::string big(100 * 1024, 'x');
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /next\r\n";
  struct Case {
    std::string name;
    std::string first;  // the reply to the first request for /start
    int connections;
  };
  const std::vector<Case> cases = {
      {"302-length", Reply(302, "moved", "Location: /next\r\n"), 1},
      {"302-chunked", redirect + "Transfer-Encoding: chunked\r\n\r\n" + Chunk("moved") + "0\r\n\r\n", 1},
      {"503-then-200", Reply(503, "busy, try later"), 1},
      {"404-refused-by-the-sink", Reply(404, "no such file"), 1},
      {"302-long", Reply(302, big, "Location: /next\r\n"), 2},
      {"302-long-chunked", redirect + "Transfer-Encoding: chunked\r\n\r\n" + Chunk(big) + "0\r\n\r\n", 2},
  };
  for (const Case& c : cases) {
    int starts = 0;
    RawServer server([&](const std::string& head) {
      const std::string path = PathOf(head);
      if (path == "/start" && starts++ == 0) return RawReply{c.first, Then::kKeepOpen};
      return RawReply{Reply(200, path == "/other" ? "other" : "file"), Then::kKeepOpen};
    });
    TransferSettings settings = Fast();
    settings.maxConnections = 1;
    TransferSet set(settings);
    std::vector<Sink> sinks(2);
    if (c.name.starts_with("404")) sinks[0].failOnReply = Error("not this one");
    set.Add(server.url("/start"), sinks[0]);
    set.Add(server.url("/other"), sinks[1]);
    set.Run();
    if (c.name.starts_with("404")) {
      EXPECT_EQ(set.Result(0).stage, Stage::kSinkFailed) << c.name;
    } else {
      EXPECT_TRUE(set.Result(0).ok()) << c.name << ": " << Message(set.Result(0));
      EXPECT_EQ(sinks[0].body, "file") << c.name;
    }
    EXPECT_TRUE(set.Result(1).ok()) << c.name << ": " << Message(set.Result(1));
    EXPECT_EQ(sinks[1].body, "other") << c.name;
    EXPECT_EQ(server.connections(), c.connections) << c.name;
    EXPECT_EQ(set.stats().connections, static_cast<uint64_t>(c.connections)) << c.name;
  }
}

TEST_F(TransferSetTest, RedirectedOrRetriedFilesDoNotRunOutOfLocalPorts) {
  // 2,000 files, each behind a redirect to the same host, or answered 503
  // once, with 500 local ports: a connection closed by the client holds its
  // port for a minute, so only kept connections get them all through.
  constexpr int kFiles = 2000;
  for (const std::string kind : {"302", "503"}) {
    const auto run = testing_support::RunInNetworkNamespace(
        [&] {
          if (!testing_support::SetLocalPortRange(40000, 40499)) return 10;
          std::mutex mu;
          std::set<std::string> seen;
          RawServer server([&](const std::string& head) {
            const std::string path = PathOf(head);
            if (path.starts_with("/f")) {
              if (kind == "302") {
                return RawReply{Reply(302, "moved", "Location: /g" + path.substr(2) + "\r\n"),
                                Then::kKeepOpen};
              }
              std::lock_guard<std::mutex> l(mu);
              if (seen.insert(path).second) return RawReply{Reply(503, "busy"), Then::kKeepOpen};
            }
            return RawReply{Reply(200, BodyFor(path.substr(2))), Then::kKeepOpen};
          });
          TransferSet set(Fast());
          std::vector<Sink> sinks(kFiles);
          for (int i = 0; i < kFiles; ++i) set.Add(server.url("/f" + std::to_string(i)), sinks[i]);
          set.Run();
          for (int i = 0; i < kFiles; ++i) {
            if (!set.Result(i).ok() || sinks[i].body != BodyFor(std::to_string(i))) {
              fprintf(stderr, "%s: file %d: %s\n", kind.c_str(), i, Message(set.Result(i)).c_str());
              return 11;
            }
          }
          return server.connections() <= 2 * 64 ? 0 : 12;
        },
        120s);
    if (!run.ran) GTEST_SKIP() << run.whyNot;
    EXPECT_EQ(run.exitCode, 0) << kind
                               << " (10: no port range, 11: a file failed, 12: connections not kept)";
  }
}

}  // namespace
}  // namespace cdnlog::platform
