#include "cdnmanagement/logmanagement.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cdnmanagement/day_plan.h"
#include "cdnmanagement/fetch.h"
#include "cdnmanagement/inflate.h"
#include "cloud/api/listing.h"
#include "clog/clog.h"
#include "clog/status_line.h"
#include "exit.h"
#include "platform/cpus.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/stop.h"
#include "platform/transfer_set.h"

namespace cdnlog::cdnmanagement {

LogManager::LogManager() : req(cloud::api::NewDescribeCdnDomainLogsRequest("", 0, "", "")) {}

std::unique_ptr<LogManager> NewLogManager() { return std::make_unique<LogManager>(); }

void LogManager::SetDomain(const std::string& domain, int32_t port) { req->SetDomain(domain, port); }

void LogManager::SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret) {
  req->SetAppInfo(accessKeyId, accessKeySecret);
}

void LogManager::SetTransport(const std::string& scheme, const platform::TlsSettings& tls) {
  req->SetTransport(scheme, tls);
  scheme_ = scheme;
  tls_ = tls;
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

void removeStaleFiles(const DayPlan& plan) {
  std::vector<std::string> stale;
  if (!plan.dayFile.empty()) stale.push_back(mergeTempName(plan.dayFile));
  for (const DayPlan::Fetch& f : plan.fetches) stale.push_back(downloadTempName(f.name));
  platform::RemoveQuietlyAll(stale);
}

}  // namespace

MaybeError LogManager::DownloadLogOneDay(const std::string& domainName, const std::string& logDay,
                                         DayOutcome& outcome) {
  daysWritten_.SetCurrentDay(logDay);
  DayDetail& detail = outcome.detail;
  Clock::time_point start = Clock::now();

  // Ask: the service lists the day's files, page by page.
  req->SetLogParams(domainName, logDay);
  cloud::response::Reply reply = cloud::api::GetListing(*req);
  detail.listingSeconds = lap(start);
  // Stop: between any two steps, and within those that wait, a stop ends
  // the day where it stands (its temporary files go, its downloads stay).
  if (platform::StopRequested()) return interrupted(outcome, nullptr);
  if (reply.err) {
    detail.listingError = reply.err->message;
    return reply.err;
  }
  // An error reply ends the run: every later day would meet it too.
  if (const auto* e = std::get_if<cloud::response::ErrorResponse>(&reply.record)) {
    clog::Error(e->Code + ": " + e->Message);
    detail.listingError = e->Code + ": " + e->Message;
    FatalExit(1, detail.listingError);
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
  DayPlan plan = planDay(itemSet, otherDays, scheme_);
  for (const FileFailure& skipped : plan.skipped) clog::Error(skipped.reason);
  detail.AddFailures(plan.skipped);
  detail.dayFile = plan.dayFile;

  // Clear: a run killed on the way may have left its temporary files. They
  // never hold the only copy of anything, and a half-written day (sparse,
  // perhaps terabytes long) must not take the disk space this run needs.
  removeStaleFiles(plan);

  // Fetch and inflate: every file on one event loop, on this thread; each
  // inflated on the pool beside it as its bytes arrive.
  // As many workers as the CPUs this run may use (its affinity mask, its
  // cgroup's quota), not as the machine has.
  const int workers = static_cast<int>(platform::UsableCpus());
  Inflater inflater(plan, static_cast<size_t>(workers));
  platform::TransferSettings settings;
  // The run's threads: this one, the workers, and one lookup at a time.
  settings.maxLookups = 1;
  // Each worker reads one download at a time (and, rarely, writes a piece's
  // overflow); the layout file is open throughout.
  settings.reservedDescriptors = 2 * workers + 1;
  // Transfers that share a link end together unless they start staggered;
  // a piece's place in the day is known only once the pieces before it
  // have arrived. With 16 MiB in flight, and what the link brings in one
  // first-byte latency beside it, the downloads end about in listing order
  // (which is name order, as providers list them), so each piece can be
  // inflated while the next ones arrive, and the link stays busy however
  // long its round trip. With more in flight, connections that share a link
  // unevenly let later files overtake earlier ones, whose pieces are then
  // all inflated after the last byte.
  settings.windowBytes = 16 << 20;
  settings.windowCoversLatency = true;
  settings.proxy = platform::ProxyEnv::FromEnvironment();
  settings.tls = tls_;
  settings.onWake = [] { clog::statusLine.Tick(); };
  settings.stopFd = platform::StopFd();
  const Fetched fetched = fetchFiles(plan, std::move(settings), inflater);
  detail.downloadingSeconds = lap(start);
  detail.bytesFetched = fetched.bytes;
  detail.AddFailures(fetched.failures);
  if (platform::StopRequested()) {
    inflater.Abandon();
    return interrupted(outcome, &plan);
  }

  // Decompress: the lines of the inflating, once the last transfer has
  // ended; then the last files are inflated.
  inflater.Phase();
  DayFiles day = inflater.Finish();
  detail.decompressingSeconds = lap(start);
  detail.AddFailures(day.failures);
  if (day.interrupted) return interrupted(outcome, &plan);

  // Assemble: the pieces in name order into the day file. What the day
  // lacks has been logged file by file; the count sums it up.
  const MergeOutcome merged = mergeFiles(std::move(day), daysWritten_);
  detail.mergingSeconds = lap(start);
  if (merged.interrupted) {
    detail.AddFailures(merged.failures);
    return interrupted(outcome, &plan);
  }
  if (merged.reached < merged.listed) outcome.FileFailed(merged.listed - merged.reached);
  noteDayFile(merged, detail);
  return std::nullopt;
}

MaybeError LogManager::interrupted(DayOutcome& outcome, const DayPlan* plan) {
  DayDetail& detail = outcome.detail;
  detail.interrupted = true;
  // No file of the day reached a new day file; a day file that stands is
  // kept as it was.
  MergeOutcome none;
  none.listed = outcome.listed();
  if (plan) none.dayFile = plan->dayFile;
  outcome.FileFailed(none.listed);
  noteDayFile(none, detail);
  return std::nullopt;
}

void LogManager::noteDayFile(const MergeOutcome& merged, DayDetail& detail) {
  detail.whole = merged.reached;
  detail.AddFailures(merged.failures);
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
