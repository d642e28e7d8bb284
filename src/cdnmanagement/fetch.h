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
// downloadTempName(NAME), created when a 2xx reply's head arrives. It is
// whole only when the reply's framing proves it (Content-Length, chunked,
// or, for a reply that ends at the connection's close, exactly the
// listing's LogSize), and no attempt's body may pass twice the LogSize and
// 1 MiB (it is cut there, and tried again); then it takes the name NAME, unless a regular file
// stands there, which it replaces only once it has inflated whole (the
// inflate step does that). Anything else (an attempt that broke off, a
// failed write, a refused reply) leaves nothing: its file is removed, and
// whatever stood under NAME stays as it was. The hidden files a killed run
// left under the day's names are removed before the first transfer. A
// transfer waiting for its turn or for its next attempt holds no descriptor.
//
// Each download's bytes go to the day's Inflater as they are written, so
// that inflating follows them.
//
// When the run is asked to stop (platform/stop.h), the set's transfers all
// end at once: a download in progress is removed like a broken one, without
// a line of its own, and the files that arrived whole stay.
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
#include "cdnmanagement/inflate.h"
#include "platform/transfer_set.h"

namespace cdnlog::cdnmanagement {

struct Fetched {
  std::vector<std::string> nameList;  // the files saved whole, in the order their transfers ended
  std::vector<FileFailure> failures;  // the files that failed, as their [ERROR] lines say
  uint64_t bytes = 0;                 // body bytes received, every attempt counted
};

// Fetches every file of `plan` with `settings`, handing each file's bytes to
// `inflater` as they arrive; returns once every transfer has ended.
Fetched fetchFiles(const DayPlan& plan, platform::TransferSettings settings, Inflater& inflater);

}  // namespace cdnlog::cdnmanagement
