// The rules one hop of a TransferSet's GET (transfer_set.h) reads its reply
// by, from the head's first line to the verdict on how the hop ended.
//
//   - The header callback watches for the blank line that ends a reply head.
//     Interim 1xx heads are skipped; the first other head is the hop's reply.
//   - A reply with 301, 302, 303 or 307 is a redirect: its body is not
//     taken, and the next hop goes to its Location resolved against the
//     current URL by libcurl's URL parser. Nine are followed in a row; a
//     tenth, or one without Location, or one from https to http (a file
//     asked for over TLS is never fetched in the clear), ends the GET.
//   - A reply whose status is tried again (transfer_retry.h) is not taken
//     either, unless this is the last attempt; the sink never hears of it.
//   - The body of a reply that is not taken (those two, and one the sink
//     refused at its head) is read to its end and dropped when it is at most
//     64 KiB, so that the connection is kept for the next hop or attempt; a
//     longer one is cut at its head. Cutting them all made each redirect and
//     each retry close a connection, whose local port then stays taken for a
//     minute (TIME_WAIT): a day of redirected files ran out of ports.
//   - A reply in a Content-Encoding other than none, identity or gzip, or in
//     a Transfer-Encoding other than chunked, is cut at its head and fails the
//     GET: bytes we cannot decode are not data. (libcurl undoes chunked and
//     passes any other transfer coding on as if it were the body.)
//   - A 2xx reply of a file whose size the listing gives is cut, and tried
//     again, once its body passes twice that size and 1 MiB, counted on the
//     wire and decoded alike, or at its head when its Content-Length does:
//     a body without end (chunked, or under a Content-Length of a terabyte)
//     costs that much, not the disk and the run's life.
//   - Any other reply is final: the sink hears of its status, then of each
//     body chunk. A "Content-Encoding: gzip" body is taken here rather than
//     by libcurl, which takes a gzip stream that stops short for a whole one:
//     decoded, or, for a file that may be stored with that label, as
//     gzip_label.h says (the set's BodyCoding).
//
// A final body is whole when its framing says so. libcurl holds a body with
// a Content-Length to that length and a chunked one to its last chunk (short
// of either, the transfer fails). A body with neither ends when the server
// closes the connection, and libcurl reports that as a success, however early
// it came; the transfer's TransferOptions decide whether the close proves the
// body whole, by the count of bytes the sink got.
//
// Whether the sink had heard of the final head when the hop failed decides
// between a failed send and a failed read; the callers treat the two
// differently (a download creates its file only on the head).
//
// Thread-safety: a Hop is used on the loop's thread only (libcurl calls the
// callbacks from within curl_multi_perform). Failure: a hop's faults end up
// in its verdict (JudgeHop), never thrown; a sink that throws counts as one
// that returned an error.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "platform/gzip_label.h"
#include "platform/http.h"
#include "platform/transfer_pace.h"
#include "platform/transfer_set.h"

namespace cdnlog::platform::transfer {

// How a final reply's body ends: at the end of a framing the server gave, or
// at the connection's close.
enum class Framing { kUnknown, kChunked, kLength, kClose };

// What a hop's callbacks need of the transfer it belongs to.
struct HopTarget {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  const TransferOptions* options = nullptr;
  bool lastAttempt = true;  // a status tried again is then taken as final
  bool gzipMayBeStored = false;  // a gzip label may mark the stored file (BodyCoding::kAsStored)
};

// What one hop's callbacks learn.
struct Hop {
  HopTarget target;
  bool headDone = false;     // the hop's reply head (not a 1xx) has ended
  bool redirect = false;     // that head is a redirect; its body is not taken
  bool retryStatus = false;  // its status is tried again; its body is not taken
  bool heard = false;        // the sink heard OnReply
  bool draining = false;     // the reply is not taken; its body is read to its end and dropped
  uint64_t drained = 0;      // body bytes dropped so far
  bool connected = false;    // the connection is up; the pace clocks run
  int status = 0;
  std::optional<std::string> location;  // the head's first Location, if not empty
  std::string encoding;                 // the head's Content-Encoding values, joined
  std::optional<std::string> transfer;  // its Transfer-Encoding values, joined, if any
  std::optional<std::string> length;    // its Content-Length values, joined, if any
  std::string refusal;                  // why the head was refused and cut, if it was
  Framing framing = Framing::kUnknown;  // of the final reply, learnt at its first body bytes
  std::optional<uint64_t> sizeLimit;    // a close-delimited body may not grow past this
  uint64_t delivered = 0;               // body bytes the sink got (the file's own, gzip_label.h)
  bool tooLong = false;                 // cut: it grew past sizeLimit
  // The listing's bound on a final 2xx body (ListingBound), the body bytes
  // that came off the wire (before content decoding), and why the body was
  // cut for passing the bound, if it was.
  std::optional<uint64_t> bound;
  uint64_t raw = 0;
  std::optional<std::string> overlong;
  std::optional<std::chrono::milliseconds> retryAfter;
  std::unique_ptr<GzipLabelledBody> decoder;
  MaybeError sinkErr;
  MaybeError decodeErr;
  std::optional<std::string> stalled;  // ended by the loop: why (nothing came, or too little)
  Pace pace;
};

// libcurl's callbacks for a hop; their user pointer is the Hop.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* hop);
size_t OnBodyBytes(char* data, size_t size, size_t count, void* hop);
// CURLOPT_PREREQFUNCTION: the hop's connection is up (new or reused).
int OnConnected(void* hop, char*, char*, int, int);

// How a hop ended, and what comes of it.
struct HopEnd {
  enum class Kind {
    kEnd,          // the attempt ends with `result` (whole, or failed)
    kFollow,       // a redirect: the next hop goes to `next`
    kRetryStatus,  // a status tried again (`status`, and the Retry-After it asked)
  };
  Kind kind = Kind::kEnd;
  HttpResult result;
  bool retried = false;     // kEnd with a failure that may pass
  bool noFreePort = false;  // kEnd: the connect found no free local port (EADDRNOTAVAIL)
  std::string next;
  int status = 0;
  std::optional<std::chrono::milliseconds> retryAfter;
};

// The verdict on a hop of `url` that libcurl (or the loop, through
// hop.stalled) has ended with `code`, `errbuf` holding libcurl's words;
// `followed` redirects came before it in this attempt.
HopEnd JudgeHop(Hop& hop, CURLcode code, const std::string& url, const char* errbuf, int followed);

// The most a final 2xx body of a file the listing gives a size may bring,
// on the wire or decoded: twice that size and 1 MiB (room for a file that
// grew since it was listed), so that a server that sends without end ends.
// Nothing when the options give no size.
std::optional<uint64_t> ListingBound(const TransferOptions& options);

// A failed HttpResult whose message names `url` (without its query).
HttpResult Failed(HttpResult::Stage stage, int status, const std::string& url,
                  const std::string& reason);

// libcurl's words for a failed hop. For a failed connect they do not say
// why ("Couldn't connect to server"); the system's words follow then
// ("Connection refused", "Too many open files").
std::string CurlReason(CURL* curl, CURLcode code, const char* errbuf);

}  // namespace cdnlog::platform::transfer
