// A day's whole listing: every page of it, each call tried again while what
// stops it may pass.
//
// Thread-safety: runs on the caller's thread, one listing at a time for a
// request (it sets the request's page between calls). Failure: as the one
// call of GetResponse for the first page (a failed GET of its last attempt
// ends the process with status 1; an error reply comes back as the record;
// a reply that does not decode comes back as the error); any failure of a
// later page, and a listing that does not add up, comes back as the error
// of an unreadable listing. A stop of the run (platform/stop.h) ends a call
// or a wait between attempts at once, and the listing with an error: the
// caller sees the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/api/DescribeCdnDomainLogsRequest.h"

namespace cdnlog::cloud::api {

struct ListingSettings {
  // The waits before the second, third and fourth attempt of a call, each
  // scaled by a random factor in [1 - retrySpread, 1 + retrySpread]. A
  // Retry-After makes a wait at least what it asks, but never more than
  // retryAfterCeiling.
  std::vector<std::chrono::milliseconds> retryDelays{std::chrono::milliseconds(1'000),
                                                     std::chrono::milliseconds(2'000),
                                                     std::chrono::milliseconds(4'000)};
  double retrySpread = 0.2;
  std::chrono::milliseconds retryAfterCeiling{60'000};
  // A listing that counts more files than this is refused: no day has that
  // many, and the pages it would take are no bound at all.
  int64_t maxTotalCount = 1'000'000;
  // What the bodies of a listing's pages may hold together (each page alone
  // is held to base::kMaxReplyBytes). A million files are about 400 MiB.
  uint64_t maxListingBytes = uint64_t{1} << 30;
};

// Why an answer is worth another attempt, in the words of the retry line
// ("the server answered 503 Service Unavailable", "Throttling.User: MESSAGE",
// "Empty reply from server"), or nothing when it is not.
std::optional<std::string> RetryReason(const Answer& answer);

// Asks the day that req.SetLogParams set for every file it has: the first
// page as the one call always was, and, while fewer files than its
// TotalCount have come, the next pages, one after another. Each call is
// signed afresh, and tried again (logged as "Retrying listing of DAY
// (attempt N of 4): REASON") when RetryReason says so. Returns the listing
// with every page's files in order, an item whose LogName an earlier page
// listed left out; or the first page's error reply; or an error that says
// why the listing cannot be had whole. Leaves the request asking the first
// page again.
Reply GetListing(DescribeCdnDomainLogsRequest& req, const ListingSettings& settings = {});

}  // namespace cdnlog::cloud::api
