// The LogManager runs one day of logs at a time: it asks the API which files
// the day has, downloads them all at once, gunzips them all at once, and
// merges the pieces in name order into one file for the day.
//
// Threads: DownloadLogOneDay runs on the caller's thread and returns only
// after every task it started has ended. Each download and each decompression
// is a thread of its own; the tasks share only the name list (under `lock`)
// and the console log.
//
// Failures: single files fail on their own (logged, the day goes on, nothing
// that could be needed is deleted); a reply that does not decode is returned;
// an error reply from the service ends the process with status 1.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/api/DescribeCdnDomainLogsRequest.h"
#include "error.h"

namespace cdnlog::cdnmanagement {

using cloud::response::LogItem;

class LogManager {
 public:
  LogManager();

  void SetDomain(const std::string& domain, int32_t port);
  void SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret);

  // Fetches, decompresses and merges one day. Returns the error of a reply
  // body that did not decode; single-file failures are logged, not returned.
  MaybeError DownloadLogOneDay(const std::string& domainName, const std::string& logDay);

  // The steps of a day, public for tests.

  // Downloads every item at once, then decompresses every saved file at once.
  // Returns the names of the decompressed pieces.
  std::vector<std::string> downloadAndDecompressFiles(const std::vector<LogItem>& itemSet);
  // Fetches `path` into the file `name`; appends `name` to `nameList` once
  // the whole body is saved.
  void downloadExecute(const std::string& path, const std::string& name,
                       std::vector<std::string>& nameList);
  // Gunzips `name` into `newName`, and removes `name` once every member was
  // read and verified.
  void decompressExecute(const std::string& name, const std::string& newName);
  // Concatenates the pieces in name order into the day's file, removing each
  // piece once it was copied whole.
  void mergeFiles(std::vector<std::string> nameList);

  cloud::api::DescribeCdnDomainLogsRequest& request() { return *req; }

 private:
  std::mutex lock;  // guards the name list of a day's download tasks
  std::unique_ptr<cloud::api::DescribeCdnDomainLogsRequest> req;
};

std::unique_ptr<LogManager> NewLogManager();

// The local file name for a LogName: its last path component.
std::string localFileName(const std::string& logName);
// The name a downloaded file decompresses to: cut before its last "."
// (the whole name when it has none; callers check for that first).
std::string decompressedName(const std::string& name);
// The day file's name: the first piece's name less its last two
// "_"-separated fields. Empty, with `ok` false, when the name has no "_".
std::string mergedName(const std::string& firstPiece, bool& ok);

}  // namespace cdnlog::cdnmanagement
