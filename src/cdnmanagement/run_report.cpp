#include "cdnmanagement/run_report.h"

namespace cdnlog::cdnmanagement {

namespace {

// A day as the summary names it: as written, or a pair of quotes when empty
// (a -date with two spaces in a row runs an empty day).
std::string dayName(const std::string& date) { return date.empty() ? "\"\"" : date; }

}  // namespace

void DayDetail::AddFailures(const std::vector<FileFailure>& step) {
  for (const FileFailure& f : step) {
    if (failedFiles_.insert(f.file).second) failures.push_back(f);
  }
}

DayOutcome& RunReport::StartDay(std::string date) { return days_.emplace_back(std::move(date)); }

void RunReport::Stopped(const std::string& why) {
  if (days_.empty()) return;
  DayOutcome& day = days_.back();
  if (day.ended() || day.listingRead() || !day.detail.listingError.empty()) return;
  day.detail.listingError = why;
}

bool RunReport::AnyFailed() const {
  for (const DayOutcome& d : days_) {
    if (d.Failed()) return true;
  }
  return false;
}

std::string RunReport::FailedDays() const {
  std::string days;
  for (const DayOutcome& d : days_) {
    if (!d.Failed()) continue;
    if (!days.empty()) days += ", ";
    days += dayName(d.date()) + " (";
    if (d.detail.interrupted) {
      days += "interrupted";
    } else if (d.unreadable()) {
      days += "listing unreadable";
    } else {
      const size_t failed = d.failed();
      days += std::to_string(failed);
      // A count beyond the listing would be a bookkeeping slip; say what
      // was counted rather than a fraction that cannot be.
      if (d.listed() >= failed) days += " of " + std::to_string(d.listed());
      days += failed == 1 && d.listed() < failed ? " file failed" : " files failed";
    }
    days += ")";
  }
  return days;
}

}  // namespace cdnlog::cdnmanagement
