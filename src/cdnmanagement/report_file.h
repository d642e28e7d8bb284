// The run report: one JSON document that tells a run's monitoring what the
// run did, written to the file that -report names when the run ends (after a
// fatal error too). Its keys are documented in the man page (REPORT) and are
// kept stable:
//
//   {"version": "0.2.0", "domain": "www.example.com",
//    "started": "2015-01-02T04:10:00Z", "ended": "2015-01-02T04:10:07Z",
//    "exit_status": 3, "interrupted": null,
//    "days": [{"date": "2015-01-01", "complete": false, "listing_error": null,
//              "day_file": {"name": ..., "size": ..., "state": "written", "reason": null},
//              "files_listed": 24, "files_whole": 23, "files_failed": 1,
//              "failures": [{"file": ..., "reason": ...}],
//              "bytes_fetched": ..., "bytes_written": ...,
//              "seconds": {"listing": ..., "downloading": ...,
//                          "decompressing": ..., "merging": ...}}]}
//
// Texts from outside (names, reasons) stand as the log lines show them:
// control characters and bytes that are not UTF-8 escaped. Nothing in it is
// a credential: URLs come without their query, as in the log.
//
// The file is written whole or not at all: to a temporary name in its
// directory, then renamed onto its name. It replaces a regular file or a
// link, nothing else: a name that stands for a directory or a device is a
// mistake on the command line (CheckReportTarget, before the run starts),
// and is never removed or replaced.
#pragma once

#include <chrono>
#include <string>

#include "cdnmanagement/run_report.h"
#include "error.h"

namespace cdnlog::cdnmanagement {

struct RunFacts {
  std::string version;
  std::string domain;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  int exitStatus = 0;
  std::string interrupted = {};  // the signal that stopped the run ("SIGTERM"), or ""
};

// The report's text: the JSON document and a line feed.
std::string ReportText(const RunReport& report, const RunFacts& facts);

// Writes `text` to `path`, so that a reader finds the old file or the whole
// new one and never a part. A symbolic link under `path` is replaced, not
// followed; anything else that is not a regular file stays as it is, and
// the write fails. Fails with a message that names the path.
MaybeError WriteReportFile(const std::string& path, const std::string& text);

// Whether `path` can take the report: an error when it names something
// that is there and is no regular file (a link is followed), e.g.
//   a directory, not a regular file
// Nothing there yet is fine, and so is what cannot be looked at now (the
// write will say why, at the end).
MaybeError CheckReportTarget(const std::string& path);

// A time as RFC 3339 in UTC to the second, e.g. "2015-01-02T04:10:00Z".
std::string Rfc3339(std::chrono::system_clock::time_point t);

}  // namespace cdnlog::cdnmanagement
