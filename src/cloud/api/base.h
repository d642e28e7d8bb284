// The common part of every cloud API request: the endpoint, the key pair, and
// GetResponse, which builds the signed query, sends one GET, reads the whole
// reply and decodes it by status.
//
// A concrete request derives from both `base` and `iBase`; the base reaches
// the request's API name, its own parameters and its success decoder through
// the iBase back-reference it is given at construction (not owned).
//
// Not thread-safe: one request is used by one thread at a time. GetResponse
// ends the process with status 1 on the failures the tool treats as fatal
// (no nonce, the GET fails, the body can't be read); a body that does not
// decode is returned to the caller instead, and so is a call that a stop
// of the run ended (platform/stop.h). Call is one attempt that leaves the
// verdict on a failed GET to its caller (listing.h tries it again).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/api/sign.h"
#include "cloud/response/DescribeCdnDomainLogsResponse.h"
#include "cloud/util/guid.h"
#include "platform/http.h"

namespace cdnlog::cloud::api {

using response::Reply;

// What a concrete request supplies to the common request code.
class iBase {
 public:
  virtual ~iBase() = default;
  // "<three labels>.<Action>.<Version>". The default, for a request type that
  // names no API, logs the omission and ends the process with status 1.
  virtual std::string getApiName();
  // Decodes a success body into the request's reply record.
  virtual Reply jsonUnmarshal(std::string_view info) = 0;
  // The request's own API parameters, name to value.
  virtual Params getAppParams() const = 0;
};

// How one signed call ended, before anything is made of it: a whole reply,
// decoded by its status, or a GET that failed on the way.
struct Answer {
  enum class Outcome {
    kReply,       // `reply` holds the decoded reply (and its decoding error, if any)
    kSendFailed,  // no reply came (lookup, connect, redirect rules, a malformed head)
    kReadFailed,  // a reply came, and its body broke off
  };
  Outcome outcome = Outcome::kReply;
  Reply reply;
  MaybeError failure;  // the GET's own words for a failure: "GET URL: REASON"
  int status = 0;      // the reply's HTTP status; 0 when none came
  bool mayPass = false;  // a failure that may pass (no connection, a cut, a stall)
  std::optional<std::chrono::milliseconds> retryAfter;  // what the reply's Retry-After asked
  size_t bytes = 0;    // body bytes read
};

// The answer of a call that a stop of the run ended (platform/stop.h): a
// reply whose error says so, no failure of the service's and nothing fatal;
// the caller sees the stop and ends the day.
Answer StoppedAnswer();

class base {
 public:
  base(iBase* self, std::string domain, int32_t port);
  virtual ~base();  // wipes the key pair

  void SetDomain(const std::string& domain, int32_t port);
  // The call's scheme ("https", the default, or "http") and the CAs an https
  // endpoint is verified against. The signature covers no scheme.
  void SetTransport(const std::string& scheme, const platform::TlsSettings& tls);
  void SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret);

  // Builds, signs and sends the call, and decodes the reply: an error record
  // for a 4xx or 5xx status, the request's own record otherwise. A decoding
  // error comes back led by the reply's status, e.g.
  //   HTTP 503 Service Unavailable: invalid character '<' looking for beginning of value
  // and is logged by the caller, which knows the day. A reply body larger
  // than the limit (256 MiB) is such an error too: reading stops at the
  // limit, and nothing of it is decoded.
  Reply GetResponse();

  // One attempt of the call, signed afresh (a new time stamp and nonce):
  // what it came to, a failed GET included. Only a nonce that cannot be made
  // (or an API name the request lacks) ends the process here.
  Answer Call();
  // What the one call of GetResponse makes of an answer: a failed GET ends
  // the process with status 1, with the line that says which way it failed;
  // a reply is returned.
  Reply Settle(Answer answer);

  // Decodes an error body; logs nothing.
  Reply jsonUnmarshal(std::string_view info);

  // The URL GetResponse sends for `params` (already signed).
  std::string requestUrl(const Params& params) const;

  // For tests: where the nonce's random bytes come from.
  void SetRandomSource(util::RandomSource random) { random_ = std::move(random); }
  // For tests: the largest reply body read (kMaxReplyBytes).
  void SetMaxReplyBytes(size_t limit) { maxReplyBytes_ = limit; }

  // The largest reply body GetResponse takes. A listing of 100,000 files is
  // about 40 MiB of JSON; a reply past this is no listing, and must not
  // grow without bound in memory.
  static constexpr size_t kMaxReplyBytes = size_t{256} << 20;

 protected:
  iBase* self_;  // the concrete request that contains this base
  std::string domain_;
  int32_t port_;
  std::string scheme_ = "https";
  platform::TlsSettings tls_;
  std::string httpMethod_ = "GET";
  std::string accessKeyId_;
  std::string accessKeySecret_;  // HMAC key material only: never sent or logged; wiped when replaced

 private:
  util::RandomSource random_ = util::SystemRandom;
  size_t maxReplyBytes_ = kMaxReplyBytes;
};

// The current UTC time as YYYY-MM-DDThh:mm:ssZ.
std::string utcTimeStamp();

}  // namespace cdnlog::cloud::api
