#include "cdnmanagement/logmanagement.h"

#include <set>
#include <utility>
#include <variant>

#include "cdnmanagement/day_plan.h"
#include "cdnmanagement/fetch.h"
#include "cdnmanagement/inflate.h"
#include "clog/clog.h"
#include "clog/status_line.h"
#include "exit.h"
#include "platform/http.h"
#include "platform/transfer_set.h"

namespace cdnlog::cdnmanagement {

LogManager::LogManager() : req(cloud::api::NewDescribeCdnDomainLogsRequest("", 0, "", "")) {}

std::unique_ptr<LogManager> NewLogManager() { return std::make_unique<LogManager>(); }

void LogManager::SetDomain(const std::string& domain, int32_t port) { req->SetDomain(domain, port); }

void LogManager::SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret) {
  req->SetAppInfo(accessKeyId, accessKeySecret);
}

MaybeError LogManager::DownloadLogOneDay(const std::string& domainName, const std::string& logDay,
                                         DayOutcome& outcome) {
  daysWritten_.SetCurrentDay(logDay);

  // Ask: the service lists the day's files.
  req->SetLogParams(domainName, logDay);
  cloud::response::Reply reply = req->GetResponse();
  if (reply.err) return reply.err;
  // An error reply ends the run: every later day would meet it too.
  if (const auto* e = std::get_if<cloud::response::ErrorResponse>(&reply.record)) {
    clog::Error(e->Code + ": " + e->Message);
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
  for (const std::string& message : plan.skipped) clog::Error(message);

  // Fetch: every file on one event loop, on this thread.
  platform::TransferSettings settings;
  settings.proxy = platform::ProxyEnv::FromEnvironment();
  settings.onWake = [] { clog::statusLine.Tick(); };
  const Fetched fetched = fetchFiles(plan, std::move(settings));

  // Inflate: every saved file on a pool, once the last transfer has ended.
  DayFiles day = inflateFiles(fetched, std::move(plan), otherDays);

  // Assemble: the pieces in name order into the day file. What the day
  // lacks has been logged file by file; the count sums it up.
  const MergeOutcome merged = mergeFiles(std::move(day), daysWritten_);
  if (merged.reached < merged.listed) outcome.FileFailed(merged.listed - merged.reached);
  return std::nullopt;
}

}  // namespace cdnlog::cdnmanagement
