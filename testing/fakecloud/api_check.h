// The rules by which fakecloud accepts or refuses a log-listing API call: the
// raw query's parsing, the checks of every parameter and of the signature, and
// a builder of correctly signed queries for tests.
// Thread-safety: the free functions are pure; ApiGate is safe to share between
// threads. Failure: a refused call is an ApiError value, nothing throws.
#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/api/sign.h"

namespace fakecloud {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "%XX" escapes (either case of hex digit) become their byte; "+" stays "+"
// (the caller encodes a space as %20); a "%" not followed by two hex digits is
// kept as it is.
std::string PercentDecode(std::string_view s);

// Splits a raw query (without "?") at "&", each piece at its first "=", and
// percent-decodes both sides; order and duplicates are kept. A piece without
// "=" is a name with an empty value. An empty query gives no pairs.
QueryPairs ParseQuery(std::string_view rawQuery);

// A refusal as the service words it: HTTP status, error code, message.
struct ApiError {
  int status = 400;
  std::string code;
  std::string message;
};

// The checks of one call, in the order the service applies them; the first
// failure is the answer. Holds the key pair, the log root and the nonces that
// calls have used so far.
class ApiGate {
 public:
  // How far a call's time stamp may stand from the current time.
  static constexpr std::time_t kMaxClockSkewSeconds = 15 * 60;
  // The most files a call may ask for on one page (PageSize).
  static constexpr long kMaxPageSize = 1000;

  ApiGate(std::string root, std::string accessKeyId, std::string accessKeySecret);

  // Checks a call received at `now` (UTC seconds). With `useNonce` a call
  // that passes registers its SignatureNonce, so a later call with the same
  // one is refused; without it (a redirect hop, a forced reply) the call is
  // checked but leaves no trace.
  std::optional<ApiError> Check(const QueryPairs& query, std::time_t now, bool useNonce);

  // The directory of a domain's day: root/domain/day (no checks).
  std::string DayDir(const std::string& domain, const std::string& day) const;

 private:
  const std::string root_;
  const std::string accessKeyId_;
  const std::string accessKeySecret_;
  std::mutex mu_;                      // guards usedNonces_
  std::set<std::string> usedNonces_;
};

// The value of an optional page parameter (PageNumber, PageSize): absent
// gives `absent`; a value that is no whole number from 1 to `most`, written
// in plain decimal digits, gives nothing.
std::optional<long> PageParam(const QueryPairs& query, const std::string& name, long absent, long most);

// The parameters of a valid DescribeCdnDomainLogs call without its Signature:
// a fresh random nonce and the current UTC time.
cdnlog::cloud::api::Params ApiParams(const std::string& accessKeyId, const std::string& domain,
                                     const std::string& day);

// `params` plus their Signature (signed with `accessKeySecret`), as a query
// string without the leading "?".
std::string SignQuery(const std::string& accessKeySecret, cdnlog::cloud::api::Params params);

// A correctly signed query for `domain` and `day`: SignQuery(secret, ApiParams(...)).
std::string SignedApiQuery(const std::string& accessKeyId, const std::string& accessKeySecret,
                           const std::string& domain, const std::string& day);

// `t` (seconds since the epoch) as UTC in the form YYYY-MM-DDThh:mm:ssZ.
std::string UtcTimeStamp(std::time_t t);

}  // namespace fakecloud
