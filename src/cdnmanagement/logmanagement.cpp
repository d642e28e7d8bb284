#include "cdnmanagement/logmanagement.h"

#include <chrono>
#include <set>
#include <utility>
#include <variant>

#include "cdnmanagement/day_plan.h"
#include "cdnmanagement/fetch.h"
#include "cdnmanagement/inflate.h"
#include "clog/clog.h"
#include "clog/status_line.h"
#include "exit.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/transfer_set.h"

namespace cdnlog::cdnmanagement {

LogManager::LogManager() : req(cloud::api::NewDescribeCdnDomainLogsRequest("", 0, "", "")) {}

std::unique_ptr<LogManager> NewLogManager() { return std::make_unique<LogManager>(); }

void LogManager::SetDomain(const std::string& domain, int32_t port) { req->SetDomain(domain, port); }

void LogManager::SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret) {
  req->SetAppInfo(accessKeyId, accessKeySecret);
}

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since `start`, and `start` moved to now.
double lap(Clock::time_point& start) {
  const Clock::time_point now = Clock::now();
  const double secs = std::chrono::duration<double>(now - start).count();
  start = now;
  return secs;
}

}  // namespace

MaybeError LogManager::DownloadLogOneDay(const std::string& domainName, const std::string& logDay,
                                         DayOutcome& outcome) {
  daysWritten_.SetCurrentDay(logDay);
  DayDetail& detail = outcome.detail;
  Clock::time_point start = Clock::now();

  // Ask: the service lists the day's files.
  req->SetLogParams(domainName, logDay);
  cloud::response::Reply reply = req->GetResponse();
  detail.listingSeconds = lap(start);
  if (reply.err) {
    detail.listingError = reply.err->message;
    return reply.err;
  }
  // An error reply ends the run: every later day would meet it too.
  if (const auto* e = std::get_if<cloud::response::ErrorResponse>(&reply.record)) {
    clog::Error(e->Code + ": " + e->Message);
    detail.listingError = e->Code + ": " + e->Message;
    FatalExit(1);
  }
  const auto& itemSet = std::get<cloud::response::DescribeCdnDomainLogsResponse>(reply.record)
                            .DomainLogModel.DomainLogDetails.DomainLogDetail;
  outcome.SetListed(itemSet.size());
  if (itemSet.empty()) {
    clog::Info("NO file need to download");
    return std::nullopt;
  }

  // Plan: every name the day will write is settled before any download.
  const std::set<std::string> otherDays = daysWritten_.OtherDays();
  DayPlan plan = planDay(itemSet, otherDays);
  for (const FileFailure& skipped : plan.skipped) clog::Error(skipped.reason);
  detail.failures = plan.skipped;
  detail.dayFile = plan.dayFile;

  // Fetch: every file on one event loop, on this thread.
  platform::TransferSettings settings;
  settings.proxy = platform::ProxyEnv::FromEnvironment();
  settings.onWake = [] { clog::statusLine.Tick(); };
  const Fetched fetched = fetchFiles(plan, std::move(settings));
  detail.downloadingSeconds = lap(start);
  detail.bytesFetched = fetched.bytes;
  detail.failures.insert(detail.failures.end(), fetched.failures.begin(), fetched.failures.end());

  // Inflate: every saved file on a pool, once the last transfer has ended.
  DayFiles day = inflateFiles(fetched, std::move(plan), otherDays);
  detail.decompressingSeconds = lap(start);
  detail.failures.insert(detail.failures.end(), day.failures.begin(), day.failures.end());

  // Assemble: the pieces in name order into the day file. What the day
  // lacks has been logged file by file; the count sums it up.
  const MergeOutcome merged = mergeFiles(std::move(day), daysWritten_);
  detail.mergingSeconds = lap(start);
  if (merged.reached < merged.listed) outcome.FileFailed(merged.listed - merged.reached);
  noteDayFile(merged, detail);
  return std::nullopt;
}

void LogManager::noteDayFile(const MergeOutcome& merged, DayDetail& detail) {
  detail.whole = merged.reached;
  detail.failures.insert(detail.failures.end(), merged.failures.begin(), merged.failures.end());
  detail.dayFileReason = merged.why;
  if (!merged.dayFile.empty()) detail.dayFile = merged.dayFile;
  if (detail.dayFile.empty()) return;
  const std::optional<platform::Entry> entry = platform::StatEntry(detail.dayFile);
  if (entry && entry->regular) detail.dayFileSize = entry->size;
  if (merged.written) {
    detail.dayFileState = DayFileState::kWritten;
    detail.bytesWritten = entry ? entry->size : 0;
  } else if (entry && entry->regular) {
    detail.dayFileState = DayFileState::kKept;
  }
}

}  // namespace cdnlog::cdnmanagement
