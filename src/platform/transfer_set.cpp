// Every GET of a set on one libcurl multi handle, driven by one loop on the
// calling thread, in the shape of curl's own --parallel loop: a queue of
// transfers, a few running slots, each slot started as another frees up.
//
// Why our own queue rather than libcurl's: a transfer handed to the multi
// handle beyond its connection limit waits inside libcurl ("pending") with
// its easy handle, its receive buffer and its state set up, so a day of ten
// thousand files would hold ten thousand of each. Here a transfer that waits
// is its URL and its sink; a slot (an easy handle, reused) is taken only to
// run. And what a pending transfer's wait does to its timers is libcurl's
// business (CURLOPT_TIMEOUT counts it; the connect limit, in the versions we
// use, does not); ours starts a transfer's clocks only when it runs.
//
// One GET, one attempt, is a chain of hops: each hop is one transfer of the
// slot's easy handle.
//
//   - The header callback watches for the blank line that ends a reply head.
//     Interim 1xx heads are skipped; the first other head is the hop's reply.
//   - A reply with 301, 302, 303 or 307 is a redirect: its body goes nowhere,
//     and the next hop goes to its Location resolved against the current URL
//     by libcurl's URL parser, with a Referer (RefererFor: no query string
//     for another origin). Nine are followed in a row; a tenth, or one
//     without Location, or one from https to http, ends the GET.
//   - A reply whose status is tried again (408, 429, 500, 502, 503, 504) is
//     dropped the same way, unless this is the last attempt; the sink never
//     hears of it.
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
//   - Any other reply is final: the sink hears of its status, then of each
//     body chunk. A "Content-Encoding: gzip" body is taken here rather than
//     by libcurl, which takes a gzip stream that stops short for a whole one:
//     decoded, or, for a file that may be stored with that label, as the
//     set's BodyCoding says (gzip_label.h).
//
// A final body is whole when its framing says so. libcurl holds a body with
// a Content-Length to that length and a chunked one to its last chunk (short
// of either, the transfer fails). A body with neither ends when the server
// closes the connection, and libcurl reports that as a success, however early
// it came; the transfer's TransferOptions decide whether the close proves the
// body whole, by the count of bytes the sink got.
//
// Whether the sink had heard of the final head when the transfer failed
// decides between a failed send and a failed read; the callers treat the two
// differently (a download creates its file only on the head).
//
// An attempt that fails in a way that may pass (no connection, a connection
// cut, a stall, one of the statuses above) leaves its slot and waits on a
// timer of the loop; when the wait is over it starts afresh from the first
// URL, ahead of the transfers that have not started yet.
//
// Name lookups. libcurl's threaded resolver (Debian's libcurl has no c-ares)
// runs each lookup on a thread of its own with a socket pair of its own, and
// libcurl keeps an address for 60 s only; after that every new connection
// looks its host up again. So:
//
//   - The first hop to a host (or proxy) not yet connected to runs alone
//     until it has connected: the multi handle then knows the host's
//     address, and the others find it there. Without that, a day's first 64
//     transfers to a named host would each start a lookup. Over TLS it runs
//     alone until its reply head, so that the others resume its session.
//   - Of those first hops, at most maxLookups to named hosts run at once (a
//     host given as an address needs no lookup); the others wait their turn
//     in the order they came. So at most that many resolver threads run.
//   - Addresses are kept for the whole Run (CURLOPT_DNS_CACHE_TIMEOUT -1):
//     a set lives for one day's transfers, and a lookup a minute for each
//     connection is what the bound is against.
//   - A first hop whose lookup fails ends the hops waiting behind it with
//     the same failure (each tried again on its own schedule): libcurl does
//     not keep a failed lookup, and each would look the name up again.
//     One that connects, or fails after its lookup, lets them all go.
//
// A lookup that outlives the connect limit fails its hop, but libcurl
// cannot stop its thread: that one runs on until the system's resolver
// gives up, beside the lookup that takes its turn.
//
// Descriptors. The cap on transfers at once is what the open-files limit
// leaves, at Run: each running transfer holds a socket and a file (its
// sink's); idle connections kept for reuse are within the cap (libcurl's
// total-connection bound is the cap); each lookup holds its socket pair and
// the resolver's own socket or file; the caller reserves what it opens
// meanwhile (reservedDescriptors).
#include "platform/transfer_set.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "build_config.h"
#include "platform/gzip_label.h"
#include "platform/http_status.h"
#include "platform/retry_after.h"
#include "platform/tls.h"
#include "platform/url_text.h"

namespace cdnlog::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRedirects = 9;
constexpr long kKeepAliveSeconds = 30;
// Larger reads mean fewer callbacks and fewer write(2) calls downstream; each
// running transfer holds one, so a cap of 64 holds 4 MiB of them.
constexpr long kReceiveBufferSize = 64 * 1024;
constexpr char kUserAgent[] = "cdnlog/" CDNLOG_VERSION;
// A running transfer holds a socket and, through its sink, a file. The
// connection cache holds no more connections than the cap, so idle ones do
// not add to that.
constexpr long kDescriptorsPerTransfer = 2;
// A lookup on libcurl's threaded resolver holds a socket pair, and the
// system's resolver a socket or a file (/etc/hosts) while it asks.
constexpr long kDescriptorsPerLookup = 3;
// Descriptors left to what opens one for a moment on the loop's thread
// (a CA file for a TLS handshake, the directory Run counts descriptors in).
constexpr long kDescriptorMargin = 8;
// The body of a reply that is not taken (a redirect, a status tried again,
// one the sink refused) is read and dropped up to this size, so that its
// connection is kept for the next request; a longer one is cut, and closes it.
constexpr uint64_t kDrainLimit = 64 * 1024;
// The loop wakes at least this often, whatever it waits for.
constexpr milliseconds kLongestPoll{1000};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool isHttps(const std::string& url) { return AsciiLower(std::string_view(url).substr(0, 8)) == "https://"; }

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307;
}

// Replies that a busy or restarting server gives and that may pass.
bool isRetriedStatus(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// Transfer faults that may pass: no connection (lookup, refused, timed
// out, a TLS handshake broken off), or one cut before the reply or the body
// ended. A certificate that does not verify is no such fault.
bool isRetriedFault(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The value of a header line if it has the (lower-case) name, trimmed.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      AsciiLower(line.substr(0, name.size())) != name) {
    return std::nullopt;
  }
  return TrimBlanks(line.substr(name.size() + 1));
}

enum class Coding { kNone, kGzip, kUnsupported };

// The codings a body was sent in, from its Content-Encoding values: none (or
// only identity), gzip alone (x-gzip being its old name), or something we
// cannot decode (another coding, or gzip applied twice).
Coding codingOf(std::string_view values) {
  int gzip = 0;
  while (!values.empty()) {
    const size_t comma = values.find(',');
    const std::string coding = AsciiLower(TrimBlanks(values.substr(0, comma)));
    values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
    if (coding.empty() || coding == "identity") continue;
    if (coding != "gzip" && coding != "x-gzip") return Coding::kUnsupported;
    ++gzip;
  }
  return gzip == 0 ? Coding::kNone : gzip == 1 ? Coding::kGzip : Coding::kUnsupported;
}

std::string durationText(milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

// `location` resolved against `base`, or nothing when either does not parse.
// Schemes we do not fetch still resolve, so that the next hop fails on them
// with libcurl's own words.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlString resolved(raw);
  return std::string(resolved.get());
}

// libcurl's words for a failed transfer. For a failed connect they do not
// say why ("Couldn't connect to server"); the system's words follow then
// ("Connection refused", "Too many open files").
std::string curlReason(CURL* curl, CURLcode code, const char* errbuf) {
  std::string_view text = errbuf;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string reason = text.empty() ? curl_easy_strerror(code) : std::string(text);
  long osErrno = 0;
  if (code == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
    char buf[128];
    const std::string why = strerror_r(static_cast<int>(osErrno), buf, sizeof buf);
    if (reason.find(why) == std::string::npos) reason += " (" + why + ")";
  }
  return reason;
}

HttpResult failed(HttpResult::Stage stage, int status, const std::string& url,
                  const std::string& reason) {
  HttpResult r;
  r.stage = stage;
  r.status = status;
  r.err = Error("GET " + UrlForMessage(url) + ": " + reason);
  return r;
}

// A sink that throws must not unwind through libcurl's C frames.
template <typename F>
MaybeError callSink(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

// Descriptors open in this process.
long openDescriptors(long limit) {
  if (DIR* d = opendir("/proc/self/fd")) {
    long n = 0;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own
  }
  long n = 0;
  for (long fd = 0; fd < std::min(limit, 65536L); ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
  }
  return n;
}

struct Caps {
  int transfers = 1;
  int lookups = 1;
};

// The transfers and lookups wanted at once, or fewer when the open-files
// limit leaves no room for them beside `reserved` descriptors; never below
// one of each. Lookups take at most half of what is spare.
Caps descriptorCaps(int transfers, int lookups, int reserved) {
  Caps caps{std::max(transfers, 1), std::max(lookups, 1)};
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return caps;
  const long limit = static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1L << 30));
  const long spare =
      limit - openDescriptors(limit) - kDescriptorMargin - std::max(reserved, 0);
  caps.lookups = static_cast<int>(
      std::clamp(spare / 2 / kDescriptorsPerLookup, 1L, long{caps.lookups}));
  caps.transfers = static_cast<int>(std::clamp(
      (spare - caps.lookups * kDescriptorsPerLookup) / kDescriptorsPerTransfer, 1L,
      long{caps.transfers}));
  return caps;
}

// Whether a connection to the gate's host starts with a name lookup: not for
// a host given as an address. `gateKey` is an origin ("http://h:80") or
// "proxy " and the proxy's URL.
bool needsLookup(const std::string& gateKey) {
  std::string origin = gateKey;
  if (origin.starts_with("proxy ")) {
    origin = OriginOf(origin.substr(6));
    if (origin.empty()) return true;
  }
  const size_t start = origin.find("://");
  const size_t colon = origin.rfind(':');
  if (start == std::string::npos || colon <= start + 3) return true;
  const std::string host = origin.substr(start + 3, colon - start - 3);
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) != 1 && inet_pton(AF_INET6, host.c_str(), addr) != 1;
}

// One added transfer. While it waits, this is all it holds.
struct Entry {
  std::string url;
  HttpBodySink* sink = nullptr;
  TransferOptions options;
  int attempts = 0;  // started so far
  HttpResult result;
};

// How a final reply's body ends: at the end of a framing the server gave, or
// at the connection's close.
enum class Framing { kUnknown, kChunked, kLength, kClose };

// What one hop's callbacks learn.
struct Hop {
  bool headDone = false;     // the hop's reply head (not a 1xx) has ended
  bool redirect = false;     // that head is a redirect; its body is not taken
  bool retryStatus = false;  // its status is tried again; its body is not taken
  bool heard = false;        // the sink heard OnReply
  bool draining = false;     // the reply is not taken; its body is read to its end and dropped
  uint64_t drained = 0;      // body bytes dropped so far
  bool connected = false;    // the connection is up; the stall and speed clocks run
  int status = 0;
  std::optional<std::string> location;  // the head's first Location, if not empty
  std::string encoding;                 // the head's Content-Encoding values, joined
  std::optional<std::string> transfer;  // its Transfer-Encoding values, joined, if any
  std::optional<std::string> length;    // its Content-Length values, joined, if any
  std::string refusal;                  // why the head was refused and cut, if it was
  Framing framing = Framing::kUnknown;  // of the final reply, learnt at its first body bytes
  std::optional<uint64_t> sizeLimit;    // a close-delimited body may not grow past this
  uint64_t delivered = 0;               // body bytes the sink got (content-decoded)
  bool tooLong = false;                 // cut: it grew past sizeLimit
  std::optional<milliseconds> retryAfter;
  std::unique_ptr<GzipLabelledBody> decoder;
  MaybeError sinkErr;
  MaybeError decodeErr;
  std::optional<std::string> stalled;  // ended by the loop: why (nothing came, or too little)
  Clock::time_point lastByte;
  Clock::time_point windowStart;  // of the current low-speed window
  uint64_t windowBytes = 0;       // received in it
};

// A running transfer: an easy handle, reused by one transfer after another.
struct Slot {
  uint64_t* lookups = nullptr;  // the set's count
  EasyHandle curl;
  char errbuf[CURL_ERROR_SIZE] = {};
  TransferSet::Id id = 0;
  Entry* entry = nullptr;
  bool lastAttempt = true;
  std::string current;  // the hop's URL
  std::string referer;
  std::string proxy;
  int followed = 0;  // redirects followed in this attempt
  std::string gateKey;
  bool probe = false;     // the first hop to its host; others wait for it to connect
  bool lookup = false;    // the probe holds one of the turns to look a name up
  bool inMulti = false;   // its hop is on the multi handle
  bool gzipMayBeStored = false;  // BodyCoding::kAsStored
  Hop hop;
};

// Hands plain body bytes to the sink, unless they would take the body past
// the size it may have. False stops the transfer.
bool deliver(Slot& slot, const char* data, size_t n) {
  Hop& hop = slot.hop;
  if (hop.sizeLimit && n > *hop.sizeLimit - hop.delivered) {
    hop.tooLong = true;
    return false;
  }
  hop.delivered += n;
  hop.sinkErr = callSink([&] { return slot.entry->sink->OnData(data, n); });
  return !hop.sinkErr;
}

// The header callback's answer for a head whose reply is not taken: go on
// and drop its body when that will be short (a Content-Length up to the
// drain limit; chunked or close-delimited, counted as it comes), so that the
// connection is kept; otherwise cut it here (0). A client that closes a
// connection holds its local port for a minute (TIME_WAIT); one that reads a
// reply to its end reuses the connection, or lets the server close first.
size_t drainOrCut(Hop& hop, size_t len) {
  if (hop.transfer) {
    if (AsciiLower(TrimBlanks(*hop.transfer)) != "chunked") return 0;
  } else if (hop.length) {
    const std::string_view n = TrimBlanks(*hop.length);
    if (n.empty() || n.size() > 12 || n.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoull(std::string(n)) > kDrainLimit) {
      return 0;
    }
  }
  hop.draining = true;
  return len;
}

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  Slot& slot = *static_cast<Slot*>(userp);
  Hop& hop = slot.hop;
  const size_t len = size * count;
  hop.lastByte = Clock::now();
  hop.windowBytes += len;
  if (hop.headDone) return len;  // trailers after a chunked body
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") {
    if (auto v = headerValue(line, "location"); v && !v->empty() && !hop.location) {
      hop.location = std::string(*v);
    } else if (auto e = headerValue(line, "content-encoding")) {
      if (!hop.encoding.empty()) hop.encoding += ", ";
      hop.encoding += *e;
    } else if (auto t = headerValue(line, "transfer-encoding")) {
      hop.transfer = hop.transfer ? *hop.transfer + ", " + std::string(*t) : std::string(*t);
    } else if (auto l = headerValue(line, "content-length")) {
      hop.length = hop.length ? *hop.length + ", " + std::string(*l) : std::string(*l);
    } else if (auto r = headerValue(line, "retry-after")) {
      hop.retryAfter = RetryAfterWait(*r, std::chrono::system_clock::now());
    }
    return len;
  }

  long code = 0;
  curl_easy_getinfo(slot.curl.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {  // interim reply; the real one follows
    hop.location.reset();
    hop.encoding.clear();
    hop.transfer.reset();
    hop.length.reset();
    hop.retryAfter.reset();
    return len;
  }
  hop.headDone = true;
  hop.status = static_cast<int>(code);
  // The body of a redirect or of a status tried again is never wanted: it is
  // dropped (drainOrCut), and each cut below ends the transfer.
  if (isRedirect(code)) {
    hop.redirect = true;
    return drainOrCut(hop, len);
  }
  if (isRetriedStatus(code) && !slot.lastAttempt) {
    hop.retryStatus = true;
    return drainOrCut(hop, len);
  }
  if (hop.transfer && AsciiLower(TrimBlanks(*hop.transfer)) != "chunked") {
    hop.refusal = "unsupported Transfer-Encoding: " + *hop.transfer;
    return 0;
  }
  const Coding coding = codingOf(hop.encoding);
  if (coding == Coding::kUnsupported) {
    hop.refusal = "unsupported Content-Encoding: " + hop.encoding;
    return 0;
  }
  if (coding == Coding::kGzip) {
    hop.decoder = std::make_unique<GzipLabelledBody>(
        [&slot](const char* plain, size_t n) { return deliver(slot, plain, n); }, slot.gzipMayBeStored);
  }
  hop.heard = true;
  hop.sinkErr = callSink([&] { return slot.entry->sink->OnReply(hop.status); });
  return hop.sinkErr ? drainOrCut(hop, len) : len;
}

// How the final reply's body is framed. Asked once its head has ended, when
// libcurl has settled the length it holds the body to: -1 for chunked
// framing, for none, and for a Content-Length it could not read (it then
// reads to the close too).
Framing framingOf(Slot& slot) {
  Hop& hop = slot.hop;
  if (hop.framing == Framing::kUnknown) {
    curl_off_t length = -1;
    if (hop.transfer) {
      hop.framing = Framing::kChunked;  // the only transfer coding let through
    } else if (curl_easy_getinfo(slot.curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                   CURLE_OK &&
               length >= 0) {
      hop.framing = Framing::kLength;
    } else {
      hop.framing = Framing::kClose;
    }
  }
  return hop.framing;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  Slot& slot = *static_cast<Slot*>(userp);
  Hop& hop = slot.hop;
  const size_t len = size * count;
  hop.lastByte = Clock::now();
  hop.windowBytes += len;
  if (hop.draining) {
    hop.drained += len;
    return hop.drained > kDrainLimit ? 0 : len;
  }
  if (!hop.heard || len == 0) return len;
  if (hop.framing == Framing::kUnknown) {
    const TransferOptions& options = slot.entry->options;
    if (framingOf(slot) == Framing::kClose && IsSuccessStatus(hop.status) &&
        options.closeEnd == TransferOptions::CloseEnd::kSize) {
      hop.sizeLimit = options.size;
    }
  }
  if (hop.decoder) {
    hop.decodeErr = hop.decoder->Write(data, len);
  } else {
    deliver(slot, data, len);
  }
  return hop.sinkErr || hop.decodeErr || hop.tooLong ? 0 : len;
}

// Called as a name lookup starts.
int onLookup(void*, void*, void* userp) {
  ++*static_cast<Slot*>(userp)->lookups;
  return 0;
}

// Called once the hop's connection is up (new or reused), before the request.
int onConnected(void* userp, char*, char*, int, int) {
  Hop& hop = static_cast<Slot*>(userp)->hop;
  hop.connected = true;
  hop.lastByte = hop.windowStart = Clock::now();
  hop.windowBytes = 0;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

class TransferSet::Impl {
 public:
  explicit Impl(TransferSettings settings) : settings_(std::move(settings)) {
    HttpGlobalInit();
    multi_.reset(curl_multi_init());
    // libcurl adds "Accept: */*" and, through a proxy, "Proxy-Connection"
    // unless told to leave them out.
    headers_.reset(curl_slist_append(nullptr, "Accept:"));
    if (headers_ && !curl_slist_append(headers_.get(), "Proxy-Connection:")) headers_.reset();
    std::random_device seed;
    rng_.seed(seed());
  }

  ~Impl() {
    for (auto& s : slots_) {
      if (s->inMulti) curl_multi_remove_handle(multi_.get(), s->curl.get());
    }
    // The easy handles go before the multi handle (members end in reverse order).
    slots_.clear();
  }

  Id Add(std::string url, HttpBodySink& sink, TransferOptions options) {
    entries_.push_back(Entry{std::move(url), &sink, options, 0, {}});
    return entries_.size() - 1;
  }

  void Run() {
    const Caps caps = descriptorCaps(settings_.maxConnections, settings_.maxLookups,
                                     settings_.reservedDescriptors);
    cap_ = caps.transfers;
    lookupCap_ = caps.lookups;
    setConnectionLimits();
    for (;;) {
      fill();
      if (finished()) break;
      if (!multi_) continue;  // fill has failed every transfer
      int still = 0;
      curl_multi_perform(multi_.get(), &still);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Slot* slot = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
        finishHop(*slot, msg->data.result);
      }
      afterPerform();
      if (!toAdd_.empty() || canStart() || finished()) continue;
      curl_multi_poll(multi_.get(), nullptr, 0, pollTimeoutMs(), nullptr);
      if (settings_.onWake) settings_.onWake();
    }
  }

  const HttpResult& Result(Id id) const { return entries_.at(id).result; }
  int cap() const { return cap_; }
  Stats stats() const { return stats_; }

 private:
  // A host's gate: the first hop to it (the probe) runs alone until it has
  // connected.
  struct Gate {
    bool open = false;
    bool probing = false;
    bool needsLookup = true;
    std::vector<Slot*> waiting;
  };
  using Timer = std::pair<Clock::time_point, Id>;

  int attemptsAllowed() const { return 1 + static_cast<int>(settings_.retryDelays.size()); }

  bool finished() const {
    return running_ == 0 && next_ == entries_.size() && ready_.empty() && waiting_.empty();
  }

  bool canStart() const {
    if (running_ >= cap_) return false;
    if (!ready_.empty()) return windowAllows(ready_.front());
    if (!waiting_.empty() && waiting_.top().first <= Clock::now()) return windowAllows(waiting_.top().second);
    return next_ < entries_.size() && windowAllows(next_);
  }

  // Whether transfer `id` fits in the window of bytes still to come.
  bool windowAllows(Id id) const {
    if (settings_.windowBytes == 0 || running_ < 2) return true;
    uint64_t toCome = entries_[id].options.expected;
    for (const auto& s : slots_) {
      if (!s->entry) continue;
      const uint64_t expected = s->entry->options.expected;
      toCome += expected > s->hop.delivered ? expected - s->hop.delivered : 0;
    }
    return toCome <= settings_.windowBytes;
  }

  // Starts what may start: the hops let through a gate, then retries whose
  // wait is over, then transfers in the order added, while slots are free.
  void fill() {
    for (Slot* slot : std::exchange(toAdd_, {})) addToMulti(*slot);
    const auto now = Clock::now();
    while (!waiting_.empty() && waiting_.top().first <= now) {
      ready_.push_back(waiting_.top().second);
      waiting_.pop();
    }
    while (running_ < cap_ && (!ready_.empty() || next_ < entries_.size())) {
      const Id id = !ready_.empty() ? ready_.front() : next_;
      if (!windowAllows(id)) break;
      if (!ready_.empty()) {
        ready_.pop_front();
      } else {
        ++next_;
      }
      startAttempt(id);
    }
  }

  void startAttempt(Id id) {
    Entry& entry = entries_[id];
    ++entry.attempts;
    ++stats_.attempts;
    Slot* slot = takeSlot();
    if (!slot) {
      endTransfer(id, failed(HttpResult::Stage::kSendFailed, 0, entry.url,
                             "cannot set up a transfer"));
      return;
    }
    ++running_;
    slot->id = id;
    slot->entry = &entry;
    slot->lastAttempt = entry.attempts >= attemptsAllowed();
    slot->current = entry.url;
    slot->referer.clear();
    slot->followed = 0;
    startHop(*slot);
  }

  // A free slot, with an easy handle set up for our rules; null if libcurl
  // cannot make one.
  Slot* takeSlot() {
    if (!free_.empty()) {
      Slot* s = free_.back();
      free_.pop_back();
      return s;
    }
    auto slot = std::make_unique<Slot>();
    slot->lookups = &stats_.lookups;
    slot->gzipMayBeStored = settings_.coding == BodyCoding::kAsStored;
    slot->curl.reset(curl_easy_init());
    if (!multi_ || !headers_ || !slot->curl || setOptions(*slot) != CURLE_OK) return nullptr;
    slots_.push_back(std::move(slot));
    return slots_.back().get();
  }

  // Options that hold for every hop of every transfer of the slot.
  CURLcode setOptions(Slot& slot) {
    CURL* curl = slot.curl.get();
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode c) {
      if (rc == CURLE_OK) rc = c;
    };
    set(curl_easy_setopt(curl, CURLOPT_PRIVATE, &slot));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, slot.errbuf));
    // TLS is a setting: which schemes, which CAs (verification stays on, as
    // libcurl has it), and the process's cache of sessions to resume.
    const char* protocols = settings_.tls.httpsOnly ? "https" : "http,https";
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    if (!settings_.tls.caFile.empty()) {
      set(curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.tls.caFile.c_str()));
      set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));  // that bundle alone
    }
    if (CURLSH* share = TlsSessionShare()) set(curl_easy_setopt(curl, CURLOPT_SHARE, share));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent));
    // Ask for gzip only where a compressed reply is welcome (the API call's);
    // take the body as it comes: gzip is decoded here (BodyCoding).
    set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING,
                         settings_.coding == BodyCoding::kDecoded ? "gzip" : nullptr));
    set(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get()));
    // The proxy is decided per hop; an empty NOPROXY keeps libcurl from
    // reading no_proxy on its own.
    set(curl_easy_setopt(curl, CURLOPT_NOPROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, -1L));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<int64_t>(settings_.connectTimeout.count(), 1))));
    set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
    set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds));
    set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds));
    set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &slot));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &slot));
    set(curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected));
    set(curl_easy_setopt(curl, CURLOPT_PREREQDATA, &slot));
    set(curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, onLookup));
    set(curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, &slot));
    return rc;
  }

  // Sets up the slot's next hop and starts it, or parks it at its host's gate.
  void startHop(Slot& slot) {
    slot.hop = Hop{};
    slot.errbuf[0] = '\0';
    slot.proxy = ProxyFor(slot.current, settings_.proxy);
    CURL* curl = slot.curl.get();
    curl_easy_setopt(curl, CURLOPT_URL, slot.current.c_str());
    curl_easy_setopt(curl, CURLOPT_REFERER, slot.referer.empty() ? nullptr : slot.referer.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, slot.proxy.c_str());

    slot.probe = false;
    slot.gateKey = slot.proxy.empty() ? OriginOf(slot.current) : "proxy " + slot.proxy;
    if (!slot.gateKey.empty()) {
      auto [it, first] = gates_.try_emplace(slot.gateKey);
      Gate& gate = it->second;
      if (first) gate.needsLookup = needsLookup(slot.gateKey);
      if (!gate.open) {
        if (gate.probing) {
          gate.waiting.push_back(&slot);
          return;
        }
        gate.probing = true;
        slot.probe = true;
        if (gate.needsLookup) {
          if (lookups_ >= lookupCap_) {
            lookupQueue_.push_back(&slot);
            return;
          }
          ++lookups_;
          slot.lookup = true;
        }
      }
    }
    addToMulti(slot);
  }

  void addToMulti(Slot& slot) {
    if (const CURLMcode rc = curl_multi_add_handle(multi_.get(), slot.curl.get()); rc != CURLM_OK) {
      const Error why(curl_multi_strerror(rc));
      const std::vector<Slot*> behind = slot.probe ? probeFailed(slot, false) : std::vector<Slot*>{};
      endAttempt(slot, failed(HttpResult::Stage::kSendFailed, 0, slot.current, why.message), false);
      failBehind(behind, why.message);
      return;
    }
    slot.inMulti = true;
  }

  // The probe has connected: the hops waiting behind it go.
  void openGate(Slot& slot) {
    slot.probe = false;
    endLookup(slot);
    Gate& gate = gates_[slot.gateKey];
    gate.open = true;
    gate.probing = false;
    for (Slot* s : std::exchange(gate.waiting, {})) toAdd_.push_back(s);
  }

  // The probe ended before it connected. After a failed lookup, the hops
  // waiting behind it are returned, to end with the same failure; otherwise
  // (its lookup done) they go as through an open gate.
  std::vector<Slot*> probeFailed(Slot& slot, bool lookupFailed) {
    slot.probe = false;
    endLookup(slot);
    Gate& gate = gates_[slot.gateKey];
    gate.probing = false;
    if (lookupFailed) return std::exchange(gate.waiting, {});
    gate.open = true;
    for (Slot* s : std::exchange(gate.waiting, {})) toAdd_.push_back(s);
    return {};
  }

  // Hops that waited behind a probe whose lookup failed: each attempt ends
  // as the probe's did, in the words the hop's own lookup would have used.
  void failBehind(const std::vector<Slot*>& behind, const std::string& why) {
    for (Slot* s : behind) {
      endAttempt(*s, failed(HttpResult::Stage::kSendFailed, 0, s->current, why), true);
    }
  }

  // Gives the slot's lookup turn, if it holds one, to the next probe waiting.
  void endLookup(Slot& slot) {
    if (!slot.lookup) return;
    slot.lookup = false;
    --lookups_;
    while (lookups_ < lookupCap_ && !lookupQueue_.empty()) {
      Slot* next = lookupQueue_.front();
      lookupQueue_.pop_front();
      ++lookups_;
      next->lookup = true;
      toAdd_.push_back(next);
    }
  }

  // Whether the hop failed in its name lookup (libcurl keeps no note of it).
  static bool lookupFailed(CURL* curl, CURLcode code) {
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return true;
    curl_off_t lookupTime = 0;
    return code == CURLE_OPERATION_TIMEDOUT &&
           curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &lookupTime) == CURLE_OK &&
           lookupTime == 0;
  }

  // The slot's hop has ended (`code` is libcurl's word on it): follow a
  // redirect, try again, or end the transfer; and, for a probe, let the hops
  // behind it go, or end them with it.
  void finishHop(Slot& slot, CURLcode code) {
    curl_multi_remove_handle(multi_.get(), slot.curl.get());
    slot.inMulti = false;
    long connects = 0;
    if (curl_easy_getinfo(slot.curl.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
      stats_.connections += static_cast<uint64_t>(connects);
    }
    std::vector<Slot*> behind;
    std::string why;
    if (slot.probe && slot.hop.connected) {
      openGate(slot);
    } else if (slot.probe) {
      const bool unresolved = lookupFailed(slot.curl.get(), code);
      if (unresolved) why = curlReason(slot.curl.get(), code, slot.errbuf);
      behind = probeFailed(slot, unresolved);
    }
    endHop(slot, code);
    failBehind(behind, why);
  }

  void endHop(Slot& slot, CURLcode code) {
    using Stage = HttpResult::Stage;
    Hop& hop = slot.hop;
    const std::string& url = slot.current;
    if (hop.sinkErr) {
      HttpResult r;
      r.stage = Stage::kSinkFailed;
      r.status = hop.status;
      r.err = std::move(hop.sinkErr);
      return endAttempt(slot, std::move(r), false);
    }
    if (hop.redirect) {
      const std::string status = std::to_string(hop.status);
      if (!hop.location) {
        return endAttempt(
            slot, failed(Stage::kSendFailed, 0, url, "redirect (" + status + ") without Location"),
            false);
      }
      const auto next = resolveLocation(url, *hop.location);
      if (!next) {
        return endAttempt(
            slot,
            failed(Stage::kSendFailed, 0, url, "redirect (" + status + ") to a malformed Location"),
            false);
      }
      if (isHttps(url) && !isHttps(*next)) {
        // A file asked for over TLS is never fetched in the clear.
        return endAttempt(
            slot, failed(Stage::kSendFailed, 0, url, "redirect (" + status + ") from https to http refused"),
            false);
      }
      if (slot.followed == kMaxRedirects) {
        return endAttempt(slot,
                          failed(Stage::kSendFailed, 0, url,
                                 "stopped after " + std::to_string(kMaxRedirects) + " redirects"),
                          false);
      }
      ++slot.followed;
      slot.referer = RefererFor(url, *next);
      slot.current = *next;
      return startHop(slot);
    }
    if (hop.retryStatus) {
      return retryLater(slot, Error(HttpStatusText(hop.status)), hop.status,
                        std::min(hop.retryAfter.value_or(milliseconds(0)),
                                 settings_.retryAfterCeiling));
    }
    if (hop.stalled) {
      return endAttempt(slot,
                        failed(hop.heard ? Stage::kReadFailed : Stage::kSendFailed,
                               hop.heard ? hop.status : 0, url, *hop.stalled),
                        true);
    }
    if (!hop.refusal.empty()) {
      std::string why = std::move(hop.refusal);
      if (why.size() > 96) why = why.substr(0, 96) + "...";
      return endAttempt(slot, failed(Stage::kSendFailed, 0, url, why), false);
    }
    if (!hop.heard) {
      if (outOfPorts(slot, code)) {
        return endAttempt(
            slot, failed(Stage::kSendFailed, 0, url, curlReason(slot.curl.get(), code, slot.errbuf)),
            true, settings_.portWait);
      }
      return endAttempt(
          slot, failed(Stage::kSendFailed, 0, url, curlReason(slot.curl.get(), code, slot.errbuf)),
          isRetriedFault(code));
    }
    if (hop.decodeErr) {
      return endAttempt(slot, failed(Stage::kReadFailed, hop.status, url, hop.decodeErr->message),
                        false);
    }
    if (hop.tooLong) {
      return endAttempt(slot,
                        failed(Stage::kReadFailed, hop.status, url,
                               "the body of unknown length is longer than the " +
                                   std::to_string(*hop.sizeLimit) + " bytes the listing gives"),
                        true);
    }
    if (code != CURLE_OK) {
      return endAttempt(
          slot, failed(Stage::kReadFailed, hop.status, url, curlReason(slot.curl.get(), code, slot.errbuf)),
          isRetriedFault(code));
    }
    if (auto unproven = closeUnproven(slot)) {
      return endAttempt(slot, failed(Stage::kReadFailed, hop.status, url, *unproven), true);
    }
    if (hop.decoder) {
      if (auto err = hop.decoder->Finish()) {
        return endAttempt(slot, failed(Stage::kReadFailed, hop.status, url, err->message), false);
      }
    }
    HttpResult r;
    r.status = hop.status;
    endAttempt(slot, std::move(r), false);
  }

  // libcurl's own bounds follow the cap: no more connections to a host, and
  // none at all, open or kept idle for reuse, than transfers may run. At the
  // bound, a new connection first closes the idle one used least recently,
  // so that one kept for a host no longer asked does not hold a descriptor
  // (and a port) beside it.
  void setConnectionLimits() {
    if (!multi_) return;
    const long cap = cap_;
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, cap);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, cap);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, cap);
  }

  // Whether the slot's hop failed to connect because no local port was
  // free (EADDRNOTAVAIL): the ports of connections closed in the last
  // minute are still held (TIME_WAIT), by us or by others. The cap drops to
  // the transfers still running, whose connections will be reused, so that
  // no more are opened than stand now; the caller waits portWait before the
  // next attempt, time for held ports to be let go.
  bool outOfPorts(Slot& slot, CURLcode code) {
    long osErrno = 0;
    if (code != CURLE_COULDNT_CONNECT ||
        curl_easy_getinfo(slot.curl.get(), CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK ||
        osErrno != EADDRNOTAVAIL) {
      return false;
    }
    const int others = running_ - 1;
    if (others >= 1 && others < cap_) {
      cap_ = others;
      setConnectionLimits();
    }
    ++stats_.portShortages;
    return true;
  }

  // Why a final body that the connection's close ended is not proven whole
  // by that close, or nothing when it is (or its framing proved it).
  std::optional<std::string> closeUnproven(Slot& slot) {
    using CloseEnd = TransferOptions::CloseEnd;
    const Hop& hop = slot.hop;
    const TransferOptions& options = slot.entry->options;
    if (options.closeEnd == CloseEnd::kTrusted || !IsSuccessStatus(hop.status) ||
        framingOf(slot) != Framing::kClose) {
      return std::nullopt;
    }
    if (options.closeEnd == CloseEnd::kSize && hop.delivered == options.size) return std::nullopt;
    const std::string closed = "the connection closed after " + std::to_string(hop.delivered) +
                               " bytes of a body of unknown length";
    if (options.closeEnd == CloseEnd::kSize) {
      return closed + ", not the " + std::to_string(options.size) + " bytes the listing gives";
    }
    return closed + ", and no size from the listing proves it whole";
  }

  // The attempt of `slot` ended with `result`: tried again if `retried` and
  // attempts are left, else the transfer's end.
  void endAttempt(Slot& slot, HttpResult result, bool retried,
                  milliseconds atLeast = milliseconds(0)) {
    if (retried && !slot.lastAttempt) return retryLater(slot, *result.err, 0, atLeast);
    const Id id = slot.id;
    releaseSlot(slot);
    endTransfer(id, std::move(result));
  }

  // Queues the slot's transfer for its next attempt after its wait (the
  // schedule's, but at least `atLeast`), and frees the slot.
  void retryLater(Slot& slot, const Error& reason, int status, milliseconds atLeast) {
    const Id id = slot.id;
    Entry& entry = *slot.entry;
    releaseSlot(slot);
    const milliseconds base = settings_.retryDelays[entry.attempts - 1];
    std::uniform_real_distribution<double> spread(1 - settings_.retrySpread,
                                                  1 + settings_.retrySpread);
    auto wait = milliseconds(std::llround(static_cast<double>(base.count()) * spread(rng_)));
    wait = std::max(wait, atLeast);
    try {
      entry.sink->OnRetry(entry.attempts + 1, attemptsAllowed(), reason, status);
    } catch (...) {
    }
    waiting_.emplace(Clock::now() + wait, id);
  }

  void releaseSlot(Slot& slot) {
    slot.hop = Hop{};  // lets go of a gzip decoder's buffers now
    slot.entry = nullptr;
    free_.push_back(&slot);
    --running_;
  }

  void endTransfer(Id id, HttpResult result) {
    Entry& entry = entries_[id];
    entry.result = std::move(result);
    try {
      entry.sink->OnEnd(entry.result);
    } catch (...) {
    }
  }

  // Opens the gate of each host that a first hop has now connected to, and
  // ends every hop that has received nothing for the stall time, or less
  // than the low-speed limit allows in a low-speed window.
  //
  // The windows follow one another from the moment the hop's connection is
  // up: each must bring lowSpeedLimit bytes a second on average, head and
  // body as they come off the wire, or the hop is cut. A server that sends
  // a byte now and then, never leaving a stall's silence, is cut too.
  void afterPerform() {
    const auto now = Clock::now();
    for (auto& s : slots_) {
      Hop& hop = s->hop;
      if (!s->inMulti || !hop.connected) continue;
      // Over TLS, the others wait for the probe's reply head too: by then
      // its session is in the shared cache (TLS 1.3 hands the ticket over
      // after the handshake), and they resume it instead of each making a
      // full handshake.
      if (s->probe && (hop.headDone || !isHttps(s->current))) openGate(*s);
      if (now - hop.lastByte >= settings_.stallTime) {
        hop.stalled = "stalled: nothing received for " + durationText(settings_.stallTime);
        finishHop(*s, CURLE_OK);
      } else if (lowSpeedWindowOn() && now - hop.windowStart >= settings_.lowSpeedTime) {
        if (hop.windowBytes < lowSpeedBytes()) {
          hop.stalled = "too slow: " + std::to_string(hop.windowBytes) + " bytes in " +
                        durationText(settings_.lowSpeedTime);
          finishHop(*s, CURLE_OK);
        } else {
          hop.windowStart = now;
          hop.windowBytes = 0;
        }
      }
    }
  }

  bool lowSpeedWindowOn() const {
    return settings_.lowSpeedLimit > 0 && settings_.lowSpeedTime.count() > 0;
  }

  // What a low-speed window must bring.
  uint64_t lowSpeedBytes() const {
    return settings_.lowSpeedLimit * static_cast<uint64_t>(settings_.lowSpeedTime.count()) / 1000;
  }

  // Until the next retry is due or the next stall would be, at most a second;
  // libcurl shortens it for its own timers.
  int pollTimeoutMs() const {
    const auto now = Clock::now();
    auto until = now + kLongestPoll;
    if (!waiting_.empty()) until = std::min(until, waiting_.top().first);
    for (const auto& s : slots_) {
      if (s->inMulti && s->hop.connected) {
        until = std::min(until, s->hop.lastByte + settings_.stallTime);
        if (lowSpeedWindowOn()) until = std::min(until, s->hop.windowStart + settings_.lowSpeedTime);
      }
    }
    const auto left = std::chrono::ceil<milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kLongestPoll.count()));
  }

  TransferSettings settings_;
  MultiHandle multi_;
  HeaderList headers_;
  std::vector<Entry> entries_;
  size_t next_ = 0;         // entries_ from here on have not started
  std::deque<Id> ready_;    // retries whose wait is over, to start before next_
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> waiting_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::vector<Slot*> toAdd_;  // hops let through a gate, to go on the multi handle
  std::unordered_map<std::string, Gate> gates_;
  std::deque<Slot*> lookupQueue_;  // probes waiting for a turn to look their host up
  int lookups_ = 0;                // probes with a turn
  int lookupCap_ = 1;
  int running_ = 0;  // slots taken
  int cap_ = 1;
  Stats stats_;
  std::minstd_rand rng_;
};

TransferSet::TransferSet(TransferSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
TransferSet::~TransferSet() = default;
TransferSet::Id TransferSet::Add(std::string url, HttpBodySink& sink, TransferOptions options) {
  return impl_->Add(std::move(url), sink, options);
}
void TransferSet::Run() { impl_->Run(); }
const HttpResult& TransferSet::Result(Id id) const { return impl_->Result(id); }
int TransferSet::connectionCap() const { return impl_->cap(); }
TransferSet::Stats TransferSet::stats() const { return impl_->stats(); }

}  // namespace cdnlog::platform
