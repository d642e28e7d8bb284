#include "platform/transfer_reply.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/http_status.h"
#include "platform/retry_after.h"
#include "platform/transfer_retry.h"
#include "platform/url_text.h"

namespace cdnlog::platform::transfer {

namespace {

constexpr int kMaxRedirects = 9;
// The body of a reply that is not taken (a redirect, a status tried again,
// one the sink refused) is read and dropped up to this size, so that its
// connection is kept for the next request; a longer one is cut, and closes it.
constexpr uint64_t kDrainLimit = 64 * 1024;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307;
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

// Room for a file that grew since it was listed, beyond twice its size.
constexpr uint64_t kGrowthRoom = 1 << 20;

// Why a body passes the listing's bound, `how` telling by what: "the body
// is longer than the 8192 bytes the listing gives: it passed 1064960 bytes,
// twice that and 1 MiB".
std::string pastBound(const Hop& hop, const std::string& how) {
  return "the body is longer than the " + std::to_string(hop.target.options->size) +
         " bytes the listing gives: " + how;
}

// Whether `n` more body bytes after `count` so far (on the wire or decoded)
// take the body past the listing's bound; the reason is noted when they do.
bool passesBound(Hop& hop, uint64_t count, size_t n) {
  if (!hop.bound || n <= *hop.bound - count) return false;
  hop.overlong =
      pastBound(hop, "it passed " + std::to_string(*hop.bound) + " bytes, twice that and 1 MiB");
  return true;
}

// Why a 2xx head's Content-Length already passes the listing's bound, or
// nothing. A value that does not read is libcurl's to refuse.
std::optional<std::string> lengthPastBound(const Hop& hop) {
  if (!hop.bound || !hop.length) return std::nullopt;
  std::string_view values = *hop.length;
  while (!values.empty()) {
    const size_t comma = values.find(',');
    const std::string_view v = TrimBlanks(values.substr(0, comma));
    values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Longer than 19 digits is past any bound.
    if (v.size() > 19 || std::stoull(std::string(v)) > *hop.bound) {
      return pastBound(hop, "its Content-Length is " + std::string(v) +
                                ", more than twice that and 1 MiB");
    }
  }
  return std::nullopt;
}

// Hands plain body bytes to the sink, unless they would take the body past
// the size it may have. False stops the transfer.
bool deliver(Hop& hop, const char* data, size_t n) {
  if (hop.sizeLimit && n > *hop.sizeLimit - hop.delivered) {
    hop.tooLong = true;
    return false;
  }
  if (passesBound(hop, hop.delivered, n)) return false;
  hop.delivered += n;
  hop.sinkErr = callSink([&] { return hop.target.sink->OnData(data, n); });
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

// How the final reply's body is framed. Asked once its head has ended, when
// libcurl has settled the length it holds the body to: -1 for chunked
// framing, for none, and for a Content-Length it could not read (it then
// reads to the close too).
Framing framingOf(Hop& hop) {
  if (hop.framing == Framing::kUnknown) {
    curl_off_t length = -1;
    if (hop.transfer) {
      hop.framing = Framing::kChunked;  // the only transfer coding let through
    } else if (curl_easy_getinfo(hop.target.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                   CURLE_OK &&
               length >= 0) {
      hop.framing = Framing::kLength;
    } else {
      hop.framing = Framing::kClose;
    }
  }
  return hop.framing;
}

// Why a final body that the connection's close ended is not proven whole
// by that close, or nothing when it is (or its framing proved it).
std::optional<std::string> closeUnproven(Hop& hop) {
  using CloseEnd = TransferOptions::CloseEnd;
  const TransferOptions& options = *hop.target.options;
  if (options.closeEnd == CloseEnd::kTrusted || !IsSuccessStatus(hop.status) ||
      framingOf(hop) != Framing::kClose) {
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

// Whether a failed connect found no free local port (EADDRNOTAVAIL): the
// ports of connections closed in the last minute are still held (TIME_WAIT),
// by us or by others.
bool noFreePort(CURL* curl, CURLcode code) {
  long osErrno = 0;
  return code == CURLE_COULDNT_CONNECT &&
         curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK &&
         osErrno == EADDRNOTAVAIL;
}

HopEnd ended(HttpResult result, bool retried) {
  HopEnd end;
  end.result = std::move(result);
  end.retried = retried;
  return end;
}

}  // namespace

std::optional<uint64_t> ListingBound(const TransferOptions& options) {
  if (options.size == 0) return std::nullopt;
  constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
  if (options.size > (kMost - kGrowthRoom) / 2) return kMost;
  return 2 * options.size + kGrowthRoom;
}

HttpResult Failed(HttpResult::Stage stage, int status, const std::string& url,
                  const std::string& reason) {
  HttpResult r;
  r.stage = stage;
  r.status = status;
  r.err = Error("GET " + UrlForMessage(url) + ": " + reason);
  return r;
}

std::string CurlReason(CURL* curl, CURLcode code, const char* errbuf) {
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

size_t OnHeaderLine(char* data, size_t size, size_t count, void* userp) {
  Hop& hop = *static_cast<Hop*>(userp);
  const size_t len = size * count;
  hop.pace.Arrived(len, Clock::now());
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
  curl_easy_getinfo(hop.target.curl, CURLINFO_RESPONSE_CODE, &code);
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
  if (IsRetriedStatus(code) && !hop.target.lastAttempt) {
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
  if (IsSuccessStatus(code)) hop.bound = ListingBound(*hop.target.options);
  if (auto why = lengthPastBound(hop)) {
    hop.overlong = std::move(why);
    return 0;
  }
  if (coding == Coding::kGzip) {
    hop.decoder = std::make_unique<GzipLabelledBody>(
        [&hop](const char* plain, size_t n) { return deliver(hop, plain, n); },
        hop.target.gzipMayBeStored);
  }
  hop.heard = true;
  hop.sinkErr = callSink([&] { return hop.target.sink->OnReply(hop.status); });
  return hop.sinkErr ? drainOrCut(hop, len) : len;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* userp) {
  Hop& hop = *static_cast<Hop*>(userp);
  const size_t len = size * count;
  hop.pace.Arrived(len, Clock::now());
  if (hop.draining) {
    hop.drained += len;
    return hop.drained > kDrainLimit ? 0 : len;
  }
  if (!hop.heard || len == 0) return len;
  if (hop.framing == Framing::kUnknown) {
    const TransferOptions& options = *hop.target.options;
    if (framingOf(hop) == Framing::kClose && IsSuccessStatus(hop.status) &&
        options.closeEnd == TransferOptions::CloseEnd::kSize) {
      hop.sizeLimit = options.size;
    }
  }
  if (passesBound(hop, hop.raw, len)) return 0;
  hop.raw += len;
  if (hop.decoder) {
    hop.decodeErr = hop.decoder->Write(data, len);
  } else {
    deliver(hop, data, len);
  }
  return hop.sinkErr || hop.decodeErr || hop.tooLong || hop.overlong ? 0 : len;
}

int OnConnected(void* userp, char*, char*, int, int) {
  Hop& hop = *static_cast<Hop*>(userp);
  hop.connected = true;
  hop.pace.Start(Clock::now());
  return CURL_PREREQFUNC_OK;
}

HopEnd JudgeHop(Hop& hop, CURLcode code, const std::string& url, const char* errbuf, int followed) {
  using Stage = HttpResult::Stage;
  CURL* curl = hop.target.curl;
  if (hop.sinkErr) {
    HttpResult r;
    r.stage = Stage::kSinkFailed;
    r.status = hop.status;
    r.err = std::move(hop.sinkErr);
    return ended(std::move(r), false);
  }
  if (hop.redirect) {
    const std::string status = std::to_string(hop.status);
    if (!hop.location) {
      return ended(Failed(Stage::kSendFailed, 0, url, "redirect (" + status + ") without Location"),
                   false);
    }
    const auto next = resolveLocation(url, *hop.location);
    if (!next) {
      return ended(
          Failed(Stage::kSendFailed, 0, url, "redirect (" + status + ") to a malformed Location"),
          false);
    }
    if (IsHttpsUrl(url) && !IsHttpsUrl(*next)) {
      return ended(
          Failed(Stage::kSendFailed, 0, url, "redirect (" + status + ") from https to http refused"),
          false);
    }
    if (followed == kMaxRedirects) {
      return ended(Failed(Stage::kSendFailed, 0, url,
                          "stopped after " + std::to_string(kMaxRedirects) + " redirects"),
                   false);
    }
    HopEnd end;
    end.kind = HopEnd::Kind::kFollow;
    end.next = *next;
    return end;
  }
  if (hop.retryStatus) {
    HopEnd end;
    end.kind = HopEnd::Kind::kRetryStatus;
    end.status = hop.status;
    end.retryAfter = hop.retryAfter;
    return end;
  }
  if (hop.stalled) {
    return ended(Failed(hop.heard ? Stage::kReadFailed : Stage::kSendFailed,
                        hop.heard ? hop.status : 0, url, *hop.stalled),
                 true);
  }
  if (hop.overlong && !hop.tooLong) {
    // Tried again as a cut is: the next attempt may find the file as listed.
    return ended(Failed(Stage::kReadFailed, hop.status, url, *hop.overlong), true);
  }
  if (!hop.refusal.empty()) {
    std::string why = std::move(hop.refusal);
    if (why.size() > 96) why = why.substr(0, 96) + "...";
    return ended(Failed(Stage::kSendFailed, 0, url, why), false);
  }
  if (!hop.heard) {
    HopEnd end = ended(Failed(Stage::kSendFailed, 0, url, CurlReason(curl, code, errbuf)),
                       IsRetriedFault(code));
    if (noFreePort(curl, code)) {
      end.retried = true;
      end.noFreePort = true;
    }
    return end;
  }
  if (hop.decodeErr) {
    return ended(Failed(Stage::kReadFailed, hop.status, url, hop.decodeErr->message), false);
  }
  if (hop.tooLong) {
    return ended(Failed(Stage::kReadFailed, hop.status, url,
                        "the body of unknown length is longer than the " +
                            std::to_string(*hop.sizeLimit) + " bytes the listing gives"),
                 true);
  }
  if (code != CURLE_OK) {
    return ended(Failed(Stage::kReadFailed, hop.status, url, CurlReason(curl, code, errbuf)),
                 IsRetriedFault(code));
  }
  if (auto unproven = closeUnproven(hop)) {
    return ended(Failed(Stage::kReadFailed, hop.status, url, *unproven), true);
  }
  if (hop.decoder) {
    if (auto err = hop.decoder->Finish()) {
      return ended(Failed(Stage::kReadFailed, hop.status, url, err->message), false);
    }
  }
  HttpResult r;
  r.status = hop.status;
  return ended(std::move(r), false);
}

}  // namespace cdnlog::platform::transfer
