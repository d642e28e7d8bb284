// A day's listing, whole or not at all.
//
// Pages. The service hands a long listing out in pages: a reply that carries
// TotalCount is one page of a listing of that many files, PageSize to a
// page. The first call is the plain one, without page parameters, and is
// page 1. While fewer files than TotalCount (the largest any page gave) have
// come, the next page is asked: PageNumber 2, 3, ... with the first page's
// PageSize, one after another, at most TotalCount / PageSize + 1 pages.
//
// A file's name (its LogName) is its key. An item whose name an earlier page
// listed is that file met again, because the listing moved between two
// calls (a file added or expired ahead of a page's start), and is left out;
// its LogPath may differ, as signed paths do from call to call. Items of one
// page that share a name are kept as the page gives them, for the day's plan
// (which fetches the first and skips the others with an error line), and
// count as the service counts them.
//
// The listing is whole when the files taken reach TotalCount. When the
// pages run out first, or a page brings no file not seen before (the listing
// moved by a whole page, or the service ignores PageNumber), or any page
// cannot be had after its attempts, nothing of the day is taken: a day short
// of files that passed for whole is the one outcome the tool must never
// give, and an unreadable day is tried again by the next run.
//
// Memory: a page's body at a time (at most base::kMaxReplyBytes) and the
// items taken so far, whose texts came from the bodies; the bodies together
// are held to maxListingBytes, and TotalCount to maxTotalCount.
//
// Attempts. A call is tried again, up to four attempts in all, after about
// 1, 2 and 4 s (or what a Retry-After asks, up to 60 s), when what stopped
// it may pass: no connection, a cut or stalled reply, 408, 429 or any 5xx
// without an error record, or an error record that says the service is
// throttled or busy. Each attempt is a new call, signed afresh: the service
// refuses a nonce it has seen, and one whose reply was cut has been seen.
// Other error records (a wrong key, a bad parameter) would only be refused
// again. After the last attempt the answer is taken as it is.
#include "cloud/api/listing.h"

#include <algorithm>
#include <random>
#include <unordered_set>
#include <utility>
#include <variant>

#include "clog/clog.h"
#include "platform/http_status.h"
#include "platform/retry_schedule.h"
#include "platform/stop.h"

namespace cdnlog::cloud::api {

namespace {

using response::DescribeCdnDomainLogsResponse;
using response::ErrorResponse;
using std::chrono::milliseconds;

// The codes of a service that is throttled or busy for now.
bool passingCode(const std::string& code) {
  return code == "Throttling" || code.starts_with("Throttling.") || code == "ServiceUnavailable" ||
         code == "InternalError";
}

// The service's error record in an answer, if it holds one.
const ErrorResponse* errorRecord(const Answer& answer) {
  if (answer.outcome != Answer::Outcome::kReply || answer.reply.err) return nullptr;
  const auto* record = std::get_if<ErrorResponse>(&answer.reply.record);
  return record != nullptr && !record->Code.empty() ? record : nullptr;
}

// A GET's words without the "GET URL: " they begin with: the retry line
// names the day, and the URL is always the same endpoint.
std::string withoutRequestLine(const std::string& message) {
  if (message.starts_with("GET ")) {
    const size_t colon = message.find(": ", 4);
    if (colon != std::string::npos) return message.substr(colon + 2);
  }
  return message;
}

// The error of a listing that cannot be had whole; its text is the REASON of
// the day's line "Cannot read the listing of DATE: REASON".
Reply unreadable(const std::string& why) { return Reply{DescribeCdnDomainLogsResponse{}, Error(why)}; }

Reply tooManyFiles(int64_t count, const ListingSettings& settings) {
  return unreadable("the listing counts " + std::to_string(count) + " files, more than " +
                    std::to_string(settings.maxTotalCount));
}

// One call of the listing, tried again while RetryReason says so.
Answer callTried(DescribeCdnDomainLogsRequest& req, const platform::RetrySchedule& schedule,
                 std::minstd_rand& rng) {
  for (int attempt = 1;; ++attempt) {
    Answer answer = req.Call();
    if (attempt == schedule.attempts()) return answer;
    const std::optional<std::string> why = RetryReason(answer);
    if (!why) return answer;
    const std::string page = req.PageNumber > 1 ? "page " + std::to_string(req.PageNumber) + ": " : "";
    clog::Info("Retrying listing of " + req.LogDay + " (attempt " + std::to_string(attempt + 1) + " of " +
               std::to_string(schedule.attempts()) + "): " + page + *why);
    const milliseconds wait = schedule.Wait(attempt, schedule.RetryAfterWait(answer.retryAfter), rng);
    // A stop ends the wait, and the listing with it.
    if (platform::WaitForStop(wait)) return StoppedAnswer();
  }
}

Reply listAll(DescribeCdnDomainLogsRequest& req, const ListingSettings& settings) {
  const platform::RetrySchedule schedule(settings.retryDelays, settings.retrySpread,
                                        settings.retryAfterCeiling);
  std::minstd_rand rng(std::random_device{}());

  // Page 1: the plain call, whose answer after its attempts is taken as
  // the one call's always was.
  req.SetPage(0, 0);
  Answer first = callTried(req, schedule, rng);
  uint64_t bytes = first.bytes;
  Reply reply = req.Settle(std::move(first));
  auto* listing = std::get_if<DescribeCdnDomainLogsResponse>(&reply.record);
  if (reply.err || listing == nullptr) return reply;
  int64_t total = listing->TotalCount;
  if (total > settings.maxTotalCount) return tooManyFiles(total, settings);
  auto& items = listing->DomainLogModel.DomainLogDetails.DomainLogDetail;
  const auto taken = [&items] { return static_cast<int64_t>(items.size()); };
  if (taken() >= total) return reply;  // the whole listing (also: no TotalCount)
  const int64_t pageSize = listing->PageSize;
  if (pageSize <= 0) {
    const int64_t got = taken();
    return unreadable("the listing counts " + std::to_string(total) + " files, its first page gives " +
                      std::to_string(got) + ", and no page size to ask the others by");
  }

  // The other pages, one after another, until the count is reached.
  std::unordered_set<std::string> seen;
  for (const auto& item : items) seen.insert(item.LogName);
  int64_t pages = 1;
  while (taken() < total && pages < total / pageSize + 1) {
    ++pages;
    const std::string which = "page " + std::to_string(pages) + ": ";
    req.SetPage(pages, pageSize);
    Answer answer = callTried(req, schedule, rng);
    if (answer.outcome != Answer::Outcome::kReply) return unreadable(which + answer.failure->message);
    bytes += answer.bytes;
    if (bytes > settings.maxListingBytes) {
      return unreadable("the listing's pages together are larger than " +
                        std::to_string(settings.maxListingBytes >> 20) + " MiB");
    }
    if (answer.reply.err) return unreadable(which + answer.reply.err->message);
    if (const auto* e = std::get_if<ErrorResponse>(&answer.reply.record)) {
      return unreadable(which + e->Code + ": " + e->Message);
    }
    auto& page = std::get<DescribeCdnDomainLogsResponse>(answer.reply.record);
    if (page.TotalCount > settings.maxTotalCount) return tooManyFiles(page.TotalCount, settings);
    total = std::max(total, page.TotalCount);
    std::vector<std::string> names;  // this page's: a name it repeats is the day plan's to judge
    for (auto& item : page.DomainLogModel.DomainLogDetails.DomainLogDetail) {
      if (seen.count(item.LogName) != 0) continue;
      names.push_back(item.LogName);
      items.push_back(std::move(item));
    }
    if (names.empty()) break;  // nothing new: the pages that follow would bring nothing either
    seen.insert(names.begin(), names.end());
  }
  if (const int64_t got = taken(); got < total) {
    return unreadable("the listing counts " + std::to_string(total) + " files, but its " +
                      std::to_string(pages) + " pages gave " + std::to_string(got));
  }
  return reply;
}

}  // namespace

std::optional<std::string> RetryReason(const Answer& answer) {
  if (answer.outcome != Answer::Outcome::kReply) {
    if (!answer.mayPass || !answer.failure) return std::nullopt;
    return withoutRequestLine(answer.failure->message);
  }
  if (const ErrorResponse* record = errorRecord(answer)) {
    if (!passingCode(record->Code)) return std::nullopt;
    return record->Code + ": " + record->Message;
  }
  const int status = answer.status;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return "the server answered " + platform::HttpStatusText(status);
  }
  return std::nullopt;
}

Reply GetListing(DescribeCdnDomainLogsRequest& req, const ListingSettings& settings) {
  Reply reply = listAll(req, settings);
  req.SetPage(0, 0);
  return reply;
}

}  // namespace cdnlog::cloud::api
