// The fetch step of a day: every planned file on one TransferSet, that is one
// event loop on the calling thread, with its connection cap, retries and
// stall limit (platform/transfer_set.h).
//
// Lines: "Downloading file NAME..." for every planned file, in listing order,
// before any transfer starts; then, as each transfer goes, an [INFO] line for
// each new attempt ("Retrying download of NAME (attempt N of 4): REASON") and
// the [ERROR] line of a file that failed, REASON in the same words in both.
//
// What it leaves on disk: a body is written to the hidden file
// downloadTempName(NAME), created when a 2xx reply's head arrives, and takes
// the name NAME once whole (replacing what stood there). A body that broke
// off on the last attempt takes the name only where no regular file stands
// under it (an earlier run's download, perhaps whole, stays as it was). A
// reply whose final status is not 2xx, a reply refused before its body, or
// no reply at all writes nothing. No hidden file stays; the ones a killed run
// left under the day's names are removed before the first transfer. A
// transfer waiting for its turn or for its next attempt holds no descriptor.
//
// Thread-safety: runs on the calling thread, callbacks included; it reports
// progress to clog::statusLine. Failure: a file fails on its own (logged,
// not saved); the step itself does not fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cdnmanagement/day_plan.h"
#include "cdnmanagement/file_failure.h"
#include "platform/transfer_set.h"

namespace cdnlog::cdnmanagement {

// The plain size each saved file looks to have, by name (a guess from its
// gzip trailers); none where it does not look like gzip data.
using PlainSizes = std::map<std::string, std::optional<uint64_t>>;

struct Fetched {
  std::vector<std::string> nameList;  // the files saved whole, in the order their transfers ended
  PlainSizes plainSizes;              // for each of them
  std::vector<FileFailure> failures;  // the files that failed, as their [ERROR] lines say
  uint64_t bytes = 0;                 // body bytes received, every attempt counted
};

// Fetches every file of `plan` with `settings`; returns once every transfer
// has ended.
Fetched fetchFiles(const DayPlan& plan, platform::TransferSettings settings);

}  // namespace cdnlog::cdnmanagement
