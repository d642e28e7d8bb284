// The LogManager runs one day of logs at a time, as named steps: ask the API
// which files the day has, plan the names they take on disk (day_plan.h),
// fetch them all on one event loop (fetch.h), inflate them on a pool
// (inflate.h), and assemble the pieces in name order into one file for the
// day (merge.h).
//
// Threads: DownloadLogOneDay runs on the caller's thread, which also drives
// the day's transfers, and returns only after every worker it started has
// ended. The steps share only the console log and the status line.
//
// Failures: single files fail on their own (logged, the day goes on, nothing
// that could be needed is deleted); a listing that cannot be had whole is returned;
// an error reply from the service ends the process with status 1. Each
// downloaded file stays on disk until the day file that holds its content is
// in place: whatever stops a day (a kill, a full disk, a refusal to replace a
// better day file), its files that arrived whole are still there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cdnmanagement/day_plan.h"
#include "cdnmanagement/merge.h"
#include "cdnmanagement/run_report.h"
#include "cloud/api/DescribeCdnDomainLogsRequest.h"
#include "error.h"
#include "platform/http.h"

namespace cdnlog::cdnmanagement {

class LogManager {
 public:
  LogManager();

  void SetDomain(const std::string& domain, int32_t port);
  void SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret);
  // The scheme of the API call and of every download ("https" or "http": a
  // file's URL is the scheme, "://", then its LogPath), and the CAs an https
  // server is verified against.
  void SetTransport(const std::string& scheme, const platform::TlsSettings& tls);

  // Fetches, decompresses and merges one day. Returns the error of a
  // listing that cannot be had whole (a reply body that did not decode, a
  // later page that failed, pages that do not add up to their count);
  // single-file failures are logged, not returned.
  // Counts into `outcome` how many files the listing names and how many of
  // them did not reach a new day file whole, and fills its DayDetail. An
  // error reply from the service ends the process through FatalExit(1),
  // with the reply in the day's listingError. When the run is asked to stop
  // (platform/stop.h), the day ends where it stands, without a line: its
  // DayDetail says interrupted, and every listed file counts as not arrived.
  MaybeError DownloadLogOneDay(const std::string& domainName, const std::string& logDay,
                               DayOutcome& outcome);

  cloud::api::DescribeCdnDomainLogsRequest& request() { return *req; }

 private:
  // What the merge did to the day file, into the day's report.
  static void noteDayFile(const MergeOutcome& merged, DayDetail& detail);
  // The day ends, stopped, after the steps of `plan` (null: before it).
  static MaybeError interrupted(DayOutcome& outcome, const DayPlan* plan);

  std::unique_ptr<cloud::api::DescribeCdnDomainLogsRequest> req;
  std::string scheme_ = "https";
  platform::TlsSettings tls_;
  DaysWritten daysWritten_;
};

std::unique_ptr<LogManager> NewLogManager();

}  // namespace cdnlog::cdnmanagement
