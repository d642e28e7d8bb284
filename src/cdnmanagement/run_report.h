// What a run failed to bring home, day by day: the bookkeeping behind exit
// status 3 and the one [ERROR] line that sums the failures up before "Done".
//
// A day fails in part when a file it listed did not reach its day file whole
// (skipped, not downloaded, broken off, not decompressed or decompressed in
// part, not merged, the day file kept back or not renamed into place), and
// wholly when its listing could not be read or a signal stopped the run
// before the day was done (platform/stop.h). Every such failure already has
// its own [ERROR] line where it happens; the count is taken once per day,
// where the day's lines are written (the day's flow: the files its listing
// names less those its merge put into a new day file), never in the transfer
// code. A failed removal is no failure: the content arrived. A day whose
// listing is empty is no failure.
//
// Beside the counts, a day keeps what the run report (report_file.h) tells of
// it: its day file, its failed files with their reasons, its bytes and the
// time of each phase (DayDetail).
//
// Thread-safety: StartDay, AnyFailed and FailedDays run on the main thread,
// between days or after the last; a DayOutcome's setters may be called from
// any thread while its day runs (the counts are atomic). Its DayDetail is
// filled by the day's flow on the thread that runs the day, and read once
// the day has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cdnmanagement/file_failure.h"

namespace cdnlog::cdnmanagement {

// What became of a day's day file.
enum class DayFileState {
  kUntouched,  // no day file was written, and none stands under its name
  kWritten,    // a new day file was put in place
  kKept,       // a day file stands under its name and was left as it was
};

// A day as the run report tells it.
struct DayDetail {
  bool interrupted = false;            // the run was asked to stop before the day was done
  std::string listingError;            // why the listing was not read, if it was not
  std::string dayFile;                 // the day file's name; "" when the day gave none
  DayFileState dayFileState = DayFileState::kUntouched;
  std::optional<uint64_t> dayFileSize; // of the file under that name at the day's end
  std::string dayFileReason;           // the [ERROR] line's message, when none was written
  size_t whole = 0;                    // listed files whose whole content is in the new day file
  std::vector<FileFailure> failures;   // in the order of the day's steps
  uint64_t bytesFetched = 0;           // body bytes received
  uint64_t bytesWritten = 0;           // bytes of the new day file put in place
  // Seconds each step took.
  double listingSeconds = 0;
  double downloadingSeconds = 0;
  double decompressingSeconds = 0;
  double mergingSeconds = 0;
};

// One day's outcome. Made by RunReport::StartDay; lives as long as the report.
class DayOutcome {
 public:
  explicit DayOutcome(std::string date) : date_(std::move(date)) {}
  DayOutcome(const DayOutcome&) = delete;
  DayOutcome& operator=(const DayOutcome&) = delete;

  // How many files the day's listing named (call once the reply is decoded),
  // so that the summary can say "N of M".
  void SetListed(size_t files) { listed_.store(files, std::memory_order_relaxed); }
  // `n` listed files did not reach the day file whole. A file is counted
  // once, however many of its steps failed; a day file kept back counts
  // every file of the day, none of them having reached a new day file.
  void FileFailed(size_t n = 1) { failed_.fetch_add(n, std::memory_order_relaxed); }
  // The day's reply could not be decoded: nothing of the day arrived.
  void ListingUnreadable() { unreadable_.store(true, std::memory_order_relaxed); }

  const std::string& date() const { return date_; }
  size_t listed() const { return listed_.load(std::memory_order_relaxed); }
  size_t failed() const { return failed_.load(std::memory_order_relaxed); }
  bool unreadable() const { return unreadable_.load(std::memory_order_relaxed); }
  bool Failed() const { return unreadable() || failed() > 0 || detail.interrupted; }

  DayDetail detail;

 private:
  const std::string date_;
  std::atomic<size_t> listed_{0};
  std::atomic<size_t> failed_{0};
  std::atomic<bool> unreadable_{false};
};

class RunReport {
 public:
  // A new day's outcome, in the order the days run. The reference stays
  // valid for the report's life.
  DayOutcome& StartDay(std::string date);

  // Whether any day failed in part or wholly: the run then exits with 3.
  bool AnyFailed() const;

  // The failed days in run order, each with what it lacks, e.g.
  //   2015-01-01 (2 of 24 files failed), 2015-01-03 (listing unreadable),
  //   2015-01-04 (interrupted)
  // or "" when nothing failed. main writes it as the line
  //   [ERROR] [Some days are incomplete: <FailedDays()>]
  std::string FailedDays() const;

  // The days so far, in run order.
  const std::deque<DayOutcome>& days() const { return days_; }

 private:
  std::deque<DayOutcome> days_;  // a deque: references stay valid as it grows
};

}  // namespace cdnlog::cdnmanagement
