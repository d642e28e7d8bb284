// The assemble step of a day: the pieces in name order become the day file,
// named after the first piece (mergedName), written as a hidden temporary
// file and renamed onto its name, so that the day file is either whole or as
// it was.
//
// Takes the inflate step's DayFiles. When every piece filled its place in
// the layout file, that file is the day: nothing is copied. Otherwise the
// pieces' bytes are copied one by one, in name order, into a fresh temporary
// file (0600 while written). Where a regular day file stands, it is replaced
// only by a day that holds every listed file whole and is at least as long,
// and the new one takes its access (platform::MatchAccess); a day file that
// another day of this run wrote is never replaced.
//
// What it leaves on disk: once the new day file is in place, the downloads
// whose whole content it holds are removed (each only while it is still the
// file the run wrote). When no new day file is put in place, the temporary
// file is removed and every download stays. No piece has a name of its own:
// nothing else is touched. Lines: "merging files..." when there is a piece,
// and an [ERROR] line for each piece left out and for a day file not written.
//
// A stop (platform/stop.h) is looked at before the merge, between pieces and
// just before the rename: the merge then ends as one that put no day file
// in place (its temporary files go, every download stays), without a line.
//
// Thread-safety: one thread; no other step of the day runs meanwhile. It
// reports progress to clog::statusLine. Failure: never fails as a whole; the
// MergeOutcome says how much of the day reached a new day file.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cdnmanagement/file_failure.h"
#include "cdnmanagement/inflate.h"

namespace cdnlog::cdnmanagement {

// How a day's merge ended, for counting what a day lacks.
struct MergeOutcome {
  size_t listed = 0;     // the files the day's listing names
  size_t reached = 0;    // of them, those whose whole content is in a new
                         // day file now in place (0 when none was put there)
  bool written = false;  // a new day file was put in place
  std::string dayFile;   // the day file's name, once the pieces gave it one
  std::string why;       // when no day file was put in place: the message of the
                         // [ERROR] line that said why, if one did
  std::vector<FileFailure> failures;  // the pieces left out of the day file, as
                                      // their [ERROR] lines say
  bool interrupted = false;  // the run was asked to stop before the day file was in place
};

// The day files a run put in place, each with the day it holds: one day
// never replaces another's. One thread.
class DaysWritten {
 public:
  // The day that runs now.
  void SetCurrentDay(std::string day) { current_ = std::move(day); }
  // The day files that days other than the current one wrote.
  std::set<std::string> OtherDays() const;
  // Whether `file` is one of them.
  bool ByOtherDay(const std::string& file) const;
  // The current day put `file` in place.
  void Record(const std::string& file) { files_[file] = current_; }

 private:
  std::map<std::string, std::string> files_;  // day file -> its day
  std::string current_;
};

// Merges the day's pieces into its day file; records it in `daysWritten`.
MergeOutcome mergeFiles(DayFiles day, DaysWritten& daysWritten);

}  // namespace cdnlog::cdnmanagement
