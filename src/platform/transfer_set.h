// Many HTTP GETs at once on the calling thread: transfers are added in order,
// Run drives every one of them to its end on one event loop, then each
// result is taken. Every transfer follows HttpGet's rules (http.h: our own
// redirect loop, proxy, TLS, request headers, gzip decoding, the sink hearing
// only the final reply). On top of those, what a day of many files needs:
//
//   - At most a cap of transfers run at once (64, fewer when the open-files
//     limit is low), so at most that many connections; the others wait in
//     the order they were added, holding only their URL and sink. Waiting
//     for a turn is not connecting: the connect limit starts only when the
//     transfer does. Connections are kept alive and reused; the bodies of
//     short replies that are not taken (a redirect, a status tried again)
//     are read to their end so that their connection is kept.
//   - At most maxLookups name lookups at once (each on a resolver thread),
//     one per host: the others to a host wait for its first to connect.
//   - A transient failure (no connection, a connection cut, a stall, a reply
//     of 408, 429, 500, 502, 503 or 504) is tried again after a wait, during
//     which the transfer holds no connection; the others go on meanwhile.
//   - A transfer that receives nothing for the stall time, or too little in
//     a low-speed window (judged against what the set's transfers bring
//     together: transfer_pace.h), fails (and is tried again).
//   - A body is whole only when its framing proves it: Content-Length or
//     chunked framing, complete; a body that only the connection's close
//     ends is whole when the caller's TransferOptions say the close proves
//     it (see there). A Transfer-Encoding other than chunked fails the GET.
//
// Thread-safety: a set is used by one thread at a time; sets are independent
// of each other (HttpGlobalInit must have run, or run first in the
// constructor). Failure: each transfer ends with its own HttpResult; the set
// itself does not fail (a fault in setting one up fails that transfer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"

namespace cdnlog::platform {

// What a reply's "Content-Encoding: gzip" means to a set's transfers.
enum class BodyCoding {
  // The request asks for gzip ("Accept-Encoding: gzip") and a gzip-coded
  // body is decoded: a reply that a server may compress on the way (the API
  // call's).
  kDecoded,
  // The request asks for no coding. A body labelled gzip is the file as
  // stored when its decoding is not gzip data: the label an object store puts
  // on a .gz file, whose bytes are the gzip file itself. When its decoding is
  // gzip data, it is a .gz compressed again on the way, and the decoding is
  // the file. Either way the sink gets the file's own bytes (a log file's).
  kAsStored,
};

struct TransferSettings {
  // At most this many transfers run at once, whatever their hosts, and so at
  // most this many connections are open, to one host or in all (idle ones
  // kept for reuse included). Lowered at Run to what the open-files limit
  // allows (each running transfer holds a socket and, through its sink, a
  // file); never below 1.
  int maxConnections = 64;
  // When not 0: another transfer starts only while the bytes still to come
  // of those running (as their TransferOptions::expected say) leave room for
  // its own; at least two run at any time. Transfers that share one link
  // then end one after the other, about in the order added, instead of all
  // together at the end: the caller can work on each while the rest arrive.
  uint64_t windowBytes = 0;
  // With windowBytes: the window also holds what the set brings in one
  // first-byte latency (from a request sent to its reply's first byte, the
  // least any hop of the set has seen), so that a transfer started as the
  // others run low has its first bytes coming before theirs end: a link
  // with a long round trip, or a server slow to answer, stays busy.
  bool windowCoversLatency = false;
  // At most this many name lookups run at once, across all hosts; each runs
  // on a thread of libcurl's resolver and holds descriptors (counted against
  // the open-files limit, which may lower this too; never below 1). A caller
  // that runs threads of its own beside Run lowers it to fit its bound.
  int maxLookups = 2;
  // Descriptors the caller opens while Run goes on (a pool reading files
  // meanwhile): left out of what the open-files limit leaves to transfers.
  int reservedDescriptors = 0;
  // Name lookup plus connect, per connection (libcurl times the two together).
  std::chrono::milliseconds connectTimeout{60'000};
  // A transfer that has connected and then receives no byte for this long
  // has stalled: it fails like a cut connection.
  std::chrono::milliseconds stallTime{120'000};
  // A transfer whose connection brings, in any of the windows of
  // lowSpeedTime that follow one another from its start, fewer than
  // lowSpeedLimit bytes a second on average has stalled too ("too slow: N
  // bytes in 120 s"), and is tried again like one, when the set's transfers
  // together brought fewer than that too, or it got less than an eighth of
  // an even share of what they brought (transfer_pace.h). 0: no such limit.
  // With the stall time, this bounds every transfer: while it runs, the set
  // brings lowSpeedLimit * lowSpeedTime bytes in each of its windows, or it
  // ends at that window's end.
  uint64_t lowSpeedLimit = 1024;
  std::chrono::milliseconds lowSpeedTime{120'000};
  // The waits before the second, third, ... attempt; empty: one attempt only.
  std::vector<std::chrono::milliseconds> retryDelays{std::chrono::milliseconds(1'000),
                                                     std::chrono::milliseconds(2'000),
                                                     std::chrono::milliseconds(4'000)};
  // A connect that finds no free local port ("Cannot assign requested
  // address") is tried again after at least this long: closed connections
  // hold their ports for a minute (TIME_WAIT). It also lowers the cap to the
  // transfers that still run, for the rest of the Run.
  std::chrono::milliseconds portWait{60'000};
  // Each wait is scaled by a random factor in [1 - spread, 1 + spread], so
  // that transfers that failed together do not all come back at once.
  double retrySpread = 0.2;
  // A Retry-After (seconds, or an HTTP date) makes the wait at least what it
  // asks, but never more than this; a date in the past, or a value that is
  // neither, leaves the wait as it is.
  std::chrono::milliseconds retryAfterCeiling{60'000};
  // Empty: every GET goes direct. The tool passes ProxyEnv::FromEnvironment().
  ProxyEnv proxy;
  // The CAs that https URLs are verified against, and whether plain http is
  // fetched at all. TLS sessions are shared by every set of the process
  // (tls.h), so that a day's connections to a host resume one session.
  TlsSettings tls;
  // How a gzip-coded body is taken.
  BodyCoding coding = BodyCoding::kAsStored;
  // A descriptor that becomes readable when the set must stop (the run was
  // asked to: platform/stop.h); -1: never. The loop polls it beside the
  // transfers' sockets. Once it is readable every transfer ends at once,
  // whether it runs, waits for its next attempt or has not started: its
  // result is marked stopped, and its sink hears OnEnd as for any end.
  int stopFd = -1;
  // Called on Run's thread each time the loop wakes (at least once a second
  // while transfers run), for progress shown while nothing arrives. Must not
  // throw, nor call the set.
  std::function<void()> onWake;
};

// What proves a final 2xx reply's body whole when the reply has neither a
// Content-Length nor chunked framing, so that only the connection's close
// ends it (an HTTP/1.0 reply without Content-Length is one). A close cannot
// be told from a cut: a connection dropped after the first of two gzip
// members leaves a body that reads cleanly, half of the file. So the caller
// says, per transfer, what it knows of the body.
//
// A close-delimited body that is not proven whole ends the attempt as a cut
// (HttpResult::Stage::kReadFailed, tried again): "the connection closed after
// 49 bytes of a body of unknown length, not the 99 bytes the listing gives".
// One that grows past `size` is cut there ("longer than the 99 bytes the
// listing gives"), and tried again. Sizes count the bytes the sink gets: the
// file's own, whatever its gzip label (BodyCoding). Bodies with a Content-Length or chunked framing are whole
// when the framing completes (a short one is a cut), whatever these say;
// replies that are not 2xx are taken as the server sends them.
//
// A `size` above 0 bounds every 2xx body, however framed: past twice that
// and 1 MiB, on the wire or decoded, or with a Content-Length above that,
// the attempt ends as a cut and is tried again ("the body is longer than the
// 8192 bytes the listing gives: it passed 1064960 bytes, twice that and
// 1 MiB"), so that a body without end ends (transfer_reply.h).
struct TransferOptions {
  enum class CloseEnd {
    kTrusted,  // the close ends the body (a reply whose size nobody knows ahead)
    kSize,     // whole only with exactly `size` bytes (a listed file's size)
    kNever,    // never whole (a file whose size is not known to check against)
  };
  CloseEnd closeEnd = CloseEnd::kTrusted;
  uint64_t size = 0;  // the listing's size of the body, 0 if none: for kSize, and the bound
  // The body's size as far as the caller knows it ahead (0: not known), for
  // TransferSettings::windowBytes.
  uint64_t expected = 0;
};

class TransferSet {
 public:
  using Id = size_t;  // 0, 1, 2, ... in the order added

  explicit TransferSet(TransferSettings settings);
  ~TransferSet();
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  // Adds a GET of `url` whose final reply goes to `sink`, which must outlive
  // the Run that drives it; `options` say what proves its body whole. Nothing
  // happens before Run. Not during Run.
  Id Add(std::string url, HttpBodySink& sink, TransferOptions options = {});

  // Runs every transfer added since the last Run to its end, on the calling
  // thread. Transfers start in the order added (a retry whose wait is over
  // goes first); sinks hear of them as they go, each GET's OnEnd as soon as
  // it ends.
  void Run();

  // The outcome of transfer `id` (that of its last attempt), once a Run has
  // ended it. A failed send after earlier attempts that reached the sink
  // (OnReply) means only that the last attempt got no reply: the sink knows
  // what the earlier ones left behind.
  const HttpResult& Result(Id id) const;

  // The cap on transfers at once that the last Run used.
  int connectionCap() const;

  struct Stats {
    uint64_t attempts = 0;     // attempts started (a transfer tried again counts twice)
    uint64_t connections = 0;  // connections opened (a reused one is not counted again)
    uint64_t lookups = 0;      // name lookups started (the others found the address known)
    uint64_t portShortages = 0;  // connects that found no free local port
  };
  Stats stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cdnlog::platform
