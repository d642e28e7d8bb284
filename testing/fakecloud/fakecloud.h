// fakecloud: a local stand-in for the cloud service. On 127.0.0.1 it answers
// the DescribeCdnDomainLogs call (checking every parameter and the signature as
// the service does) and serves the listed log files, all from one tree:
//
//   ROOT/<DomainName>/<LogDay>/<relative path of each log file>
//
//   GET /?<signed query>                    the API call: lists the day's files,
//                                           in pages when a page size is set
//   GET /logs/<domain>/<day>/<relative path>  one log file's bytes
//
// It records every request it receives, so that a test asserts on exactly what
// a client sent, and has knobs to misbehave the ways a client must survive.
// Thread-safety: every method of Server may be called from any thread while it
// serves; a knob takes effect for requests that arrive after the call.
// Failure: Start() returns an Error when it cannot listen; a request it cannot
// serve gets an HTTP error reply.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "fakecloud/api_check.h"

namespace fakecloud {

struct Options {
  std::string root;             // the tree above; each domain is a directory
  std::string accessKeyId;      // the one key pair the service knows
  std::string accessKeySecret;
  int port = 0;                 // 0: an ephemeral port, see Server::port()
};

// One request as fakecloud received it.
struct RecordedRequest {
  std::string method;
  std::string target;    // the request target exactly as received, query included
  std::string path;      // the target's path, percent-decoded (absolute form: without
                         // scheme and host)
  QueryPairs query;      // the query's pairs, percent-decoded, in order, duplicates kept
  QueryPairs headers;    // names and values as sent, without the server's pseudo
                         // headers; ordered by name (the HTTP library sorts them)
  bool viaProxy = false; // the target came in absolute form ("GET http://host/path")
  bool isApi = false;    // addressed to the API (path "/", or "/" after redirect hops)
  // API calls only: "" when the query passed every check, else the error Code
  // it earned; also filled when a redirect or forced reply was sent instead.
  std::string verdict;
  int status = 0;        // the HTTP status of the reply; 0 when a fault dropped the
                         // connection instead

  // The value of the first query parameter of that exact name, or "".
  std::string param(const std::string& name) const;
  bool hasParam(const std::string& name) const;
  // The first header of that name (any letter case), or "".
  std::string header(const std::string& name) const;
};

// Where a redirect reply points.
enum class RedirectLocation {
  kAbsolute,  // "http://<the request's Host>/hop/N/..." (the default)
  kRelative,  // "/hop/N/..." without scheme and host
  kNone,      // no Location header at all
};

// The connections the server accepted. Each counts from its accept until the
// server closes it, which follows a client's close as soon as a serving
// thread sees the end of the stream (at once for a connection between
// requests).
struct ConnectionCounts {
  size_t accepted = 0;  // since Start() or the last ClearConnectionCounts()
  size_t open = 0;      // open now
  size_t mostOpen = 0;  // the most open at once over the same span
};

// A transient fault: what a request of a file gets in place of its reply.
struct FileFault {
  enum class Kind {
    kStatus,   // a reply with `status` and a short HTML body, and the header
               // "Retry-After: <retryAfter>" when that is not empty
    kNoReply,  // the connection closed (FIN) before a byte of reply
    kReset,    // the connection reset (RST) before a byte of reply
    kCutBody,  // the file's whole Content-Length announced, `bytes` of it sent,
               // then the connection closed
    kStall,    // the file's whole Content-Length announced, `bytes` of it sent,
               // then nothing for `stallMs` (cut short by Stop()), then the rest
  };
  Kind kind = Kind::kStatus;
  int status = 503;
  std::string retryAfter;
  size_t bytes = 0;
  int stallMs = 0;

  static FileFault Status(int status, std::string retryAfter = "");
  static FileFault NoReply();
  static FileFault Reset();
  static FileFault CutBody(size_t bytes);
  static FileFault Stall(size_t bytes, int ms);
};

// A transient fault of the API: what a call gets in place of its answer.
struct ApiFault {
  enum class Kind {
    kStatus,   // a reply with `status` and `body`, and the header
               // "Retry-After: <retryAfter>" when that is not empty; the call
               // is checked but its nonce stays unused
    kNoReply,  // the connection closed (FIN) before a byte of reply
    kCutBody,  // the call's own answer (its nonce used), its whole
               // Content-Length announced, `bytes` of it sent, then the
               // connection closed
  };
  Kind kind = Kind::kStatus;
  int status = 503;
  std::string body;
  std::string retryAfter;
  size_t bytes = 0;
  int page = 0;  // 0: the next call; N: the next call for page N (1: no PageNumber)

  static ApiFault Status(int status, std::string body = "", std::string retryAfter = "");
  // A reply holding the service's error record: RequestId, HostId, Code, Message.
  static ApiFault ErrorRecord(int status, const std::string& code, const std::string& message,
                              std::string retryAfter = "");
  static ApiFault NoReply();
  static ApiFault CutBody(size_t bytes);
  // The same fault, met by the next call for page `n` only.
  ApiFault OnPage(int n) const;
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();  // stops it
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and serves on background threads; returns once it
  // accepts connections. Not restartable.
  cdnlog::MaybeError Start();
  // Stops serving and waits for every serving thread; a delayed reply is cut
  // short. Safe to call twice.
  void Stop();

  int port() const;
  std::string host() const;      // "127.0.0.1": the tool's -host (with -port port())
  std::string hostPort() const;  // "127.0.0.1:PORT"

  // Every request received so far, in order of arrival; only the API calls.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> apiRequests() const;
  void ClearRequests();
  // Called with each request once its reply is chosen, on a serving thread.
  void SetRequestLogger(std::function<void(const RecordedRequest&)> logger);
  // Every request of one log file (named as for the file knobs below), its
  // redirect hops included, in order of arrival.
  std::vector<RecordedRequest> fileRequests(const std::string& file) const;

  // --- Connections ---
  ConnectionCounts connections() const;
  // Counts afresh from now: nothing accepted yet, the most open at once being
  // the connections open now.
  void ClearConnectionCounts();

  // --- API knobs ---
  // Queues a reply that the next API call gets in place of its answer (after
  // any redirect hops); later calls take the next one, then normal answers
  // resume. The call is still checked and recorded, but its nonce stays unused.
  void PushApiReply(int status, std::string body, std::string contentType = "application/json");
  // Sends API replies (answers and forced ones) gzip-compressed with
  // "Content-Encoding: gzip". Off by default; never done unasked.
  void SetApiGzip(bool on);
  // The next `hops` API requests are answered with `status` (301, 302, 303 or
  // 307) pointing to /hop/N/ with the same query, which is again the API.
  void SetApiRedirects(int hops, int status = 302,
                       RedirectLocation location = RedirectLocation::kAbsolute);
  // Lists a day in pages of `size` files (0, the default: the whole day in
  // one reply, without page counts). A call's own PageSize wins; a paged
  // reply carries PageNumber, PageSize and TotalCount beside the listing,
  // and a page past the last lists no file.
  void SetApiPageSize(int size);
  // Queues a fault for a later API call (after any redirect hops and forced
  // replies): the first queued fault that the call's page matches is taken.
  void PushApiFault(ApiFault fault);

  // --- Log file knobs ---
  // A file is named by its path under the root ("domain/day/dir/x.gz") or by
  // its path under its day directory (its LogName, "dir/x.gz"); the first
  // form wins when both are set. Each holds for every later request of it.
  void SetFileDelay(const std::string& file, int ms);  // before the final reply
  // Announces the whole Content-Length, sends `bytes` of the body, then closes
  // the connection.
  void SetFileDropAfter(const std::string& file, size_t bytes);
  // Serves the file's own bytes with "Content-Encoding: gzip".
  void SetFileGzipEncoding(const std::string& file, bool on);
  // Answers with this status and body instead of the file (an empty body with
  // 200 is an empty file); the file need not exist.
  void SetFileReply(const std::string& file, int status, std::string body,
                    std::string contentType = "text/html");
  // Each request of the file goes through `hops` redirects (/hop/1/logs/...,
  // /hop/2/logs/... ) before it is served.
  void SetFileRedirects(const std::string& file, int hops, int status = 302);

  // --- Transient faults ---
  // The next `times` requests of the file that reach it (after any redirect
  // hops, and after its delay) meet `fault` in place of their reply; faults
  // pushed later follow once these are used up, and then the file is served
  // as the other knobs say. A fault wins over SetFileReply and
  // SetFileDropAfter; kCutBody and kStall send the file's own bytes (404 when
  // it does not exist), whole if it has no more than `bytes`.
  void PushFileFault(const std::string& file, FileFault fault, int times = 1);

  // --- Proxy ---
  // Serves absolute-form targets ("GET http://any.host/path?q") as if they
  // were addressed to fakecloud, so HTTP_PROXY can point at it. Off: such a
  // request is refused with 400 (and still recorded).
  void SetProxyMode(bool on);
  // The host[:port] written into each LogPath; hostPort() by default. A name
  // that is not loopback makes a client fetch the files through its proxy.
  void SetLogHost(std::string host);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakecloud
