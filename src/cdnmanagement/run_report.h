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
// time of each phase (DayDetail). A day is complete only once it has ended
// with every file whole: a run that stops at a fatal error leaves the day it
// was in incomplete, with the error as its listing's (RunReport::Stopped).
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
#include <unordered_set>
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
  std::vector<FileFailure> failures;   // one a file, with its first reason, in the order of
                                       // the day's steps (AddFailures)
  uint64_t bytesFetched = 0;           // body bytes received
  uint64_t bytesWritten = 0;           // bytes of the new day file put in place
  // Seconds each step took.
  double listingSeconds = 0;
  double downloadingSeconds = 0;
  double decompressingSeconds = 0;
  double mergingSeconds = 0;

  // Adds a step's failures to `failures`, but none of a file that failed
  // already: a file is one entry, with the reason it failed first.
  void AddFailures(const std::vector<FileFailure>& step);

 private:
  std::unordered_set<std::string> failedFiles_;
};

// One day's outcome. Made by RunReport::StartDay; lives as long as the report.
class DayOutcome {
 public:
  explicit DayOutcome(std::string date) : date_(std::move(date)) {}
  DayOutcome(const DayOutcome&) = delete;
  DayOutcome& operator=(const DayOutcome&) = delete;

  // How many files the day's listing named (call once the reply is decoded),
  // so that the summary can say "N of M".
  void SetListed(size_t files) {
    listed_.store(files, std::memory_order_relaxed);
    listingRead_.store(true, std::memory_order_relaxed);
  }
  // `n` listed files did not reach the day file whole. A file is counted
  // once, however many of its steps failed; a day file kept back counts
  // every file of the day, none of them having reached a new day file.
  void FileFailed(size_t n = 1) { failed_.fetch_add(n, std::memory_order_relaxed); }
  // The day's reply could not be decoded: nothing of the day arrived.
  void ListingUnreadable() { unreadable_.store(true, std::memory_order_relaxed); }
  // The day has ended, whatever became of it (its lines are written).
  void End() { ended_.store(true, std::memory_order_relaxed); }

  const std::string& date() const { return date_; }
  size_t listed() const { return listed_.load(std::memory_order_relaxed); }
  size_t failed() const { return failed_.load(std::memory_order_relaxed); }
  bool unreadable() const { return unreadable_.load(std::memory_order_relaxed); }
  bool listingRead() const { return listingRead_.load(std::memory_order_relaxed); }
  bool ended() const { return ended_.load(std::memory_order_relaxed); }
  bool Failed() const { return unreadable() || failed() > 0 || detail.interrupted; }
  // Ended, with its listing read and every file it names in a new day file.
  bool Complete() const { return ended() && !Failed() && detail.listingError.empty(); }

  DayDetail detail;

 private:
  const std::string date_;
  std::atomic<size_t> listed_{0};
  std::atomic<size_t> failed_{0};
  std::atomic<bool> unreadable_{false};
  std::atomic<bool> listingRead_{false};
  std::atomic<bool> ended_{false};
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

  // The run stops at a fatal failure whose [ERROR] line says `why`: the day
  // it was in has not ended, and when its listing had not been read, `why`
  // is the reason (unless the day has one already).
  void Stopped(const std::string& why);

  // The days so far, in run order.
  const std::deque<DayOutcome>& days() const { return days_; }

 private:
  std::deque<DayOutcome> days_;  // a deque: references stay valid as it grows
};

}  // namespace cdnlog::cdnmanagement
