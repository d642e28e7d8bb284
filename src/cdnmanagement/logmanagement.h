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

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string>
#include <vector>

#include "cloud/api/DescribeCdnDomainLogsRequest.h"
#include "error.h"
#include "platform/fs.h"
#include "platform/gzip.h"

namespace cdnlog::cdnmanagement {

using cloud::response::LogItem;

// Which items of a listing a day fetches, and every name on disk that they
// may write, decided before any download starts so that no two steps of a
// day ever write one file.
struct DayPlan {
  struct Fetch {
    std::string path;  // the URL
    std::string name;  // the local file name
  };
  std::vector<Fetch> fetches;        // in listing order
  std::vector<std::string> skipped;  // one error message per item left out
  std::set<std::string> names;       // the downloads and pieces of `fetches`
};

// Plans a day. An item is left out when its LogName holds a NUL byte (the
// system calls would see a shorter name), when its download or its piece
// would take a name that an earlier item writes, or when either is the name
// of the day file (or of its temporary file) that the listing leads to.
DayPlan planDay(const std::vector<LogItem>& itemSet);

// A decompressed piece of the day.
struct Piece {
  std::string name;
  bool whole = false;      // decompressed with every member verified
  bool inDayFile = false;  // its bytes are at [offset, offset + size) of the
                           // day's temporary file; its own file stays empty
  uint64_t offset = 0;
  uint64_t size = 0;
};

// What the decompression phase hands to the merge.
struct DayFiles {
  std::vector<Piece> pieces;     // in any order
  std::set<std::string> names;   // every name the day's files may write
  platform::File temp;           // the day's temporary file, when pieces went straight into it
};

// A piece's place in the day's temporary file: `size` bytes from `offset`,
// the plain size that its gzip trailer announces.
struct Region {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The plain size each saved file looks to have, by name; none where it does
// not look like gzip data.
using PlainSizes = std::map<std::string, std::optional<uint64_t>>;

// How a decompression ended.
struct Decompressed {
  bool whole = false;      // every member verified, the compressed file removed
  bool inDayFile = false;  // the bytes filled the piece's Region exactly
};

class LogManager {
 public:
  LogManager();

  void SetDomain(const std::string& domain, int32_t port);
  void SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret);

  // Fetches, decompresses and merges one day. Returns the error of a reply
  // body that did not decode; single-file failures are logged, not returned.
  MaybeError DownloadLogOneDay(const std::string& domainName, const std::string& logDay);

  // The steps of a day, public for tests.

  // Downloads every planned item at once, then decompresses every saved file
  // at once. Returns the pieces.
  DayFiles downloadAndDecompressFiles(const std::vector<LogItem>& itemSet);
  // Fetches `path` into the file `name`; appends `name` to `nameList` once
  // the whole body is saved, and what it looks to decompress to (a guess from
  // its gzip trailers) to `plainSizes`.
  void downloadExecute(const std::string& path, const std::string& name,
                       std::vector<std::string>& nameList, PlainSizes* plainSizes = nullptr);
  // Gunzips `name` into `newName`, and removes `name` once every member was
  // read and verified. Given a region, the bytes go there instead while they
  // fit it; once they don't, or the decompression fails, everything goes to
  // `newName` (which is created, empty, either way).
  Decompressed decompressExecute(const std::string& name, const std::string& newName,
                                 const Region* region = nullptr);
  // Concatenates the pieces in name order into a temporary file, then renames
  // it onto the day file's name, so that the day file is either whole or as
  // it was. A piece is removed once copied whole (a piece whose
  // decompression failed, once the day file is in place). An existing day
  // file is kept when no piece was decompressed whole. When every piece was
  // decompressed straight into its place in `day.temp`, nothing is copied.
  void mergeFiles(DayFiles day);

  cloud::api::DescribeCdnDomainLogsRequest& request() { return *req; }

 private:
  std::mutex lock;  // guards the name list of a day's download tasks
  // Decompression tasks that may hold their buffers and inflate at once:
  // every task starts with the others, but more of them inflating than there
  // are cores would only cost memory.
  // Decompression tasks that may inflate at once, each with a reader from
  // a pool: every task starts with the others, but more of them inflating
  // than there are cores would only cost memory, and readers reused keep
  // their buffers warm.
  class Readers {
   public:
    explicit Readers(int n) : free_(n) {}

    // A reader and its slot, given back when the lease ends.
    class Lease {
     public:
      Lease(Readers& owner, std::unique_ptr<platform::GzipReader> reader)
          : owner_(owner), reader_(std::move(reader)) {}
      ~Lease() { owner_.release(std::move(reader_)); }
      Lease(const Lease&) = delete;
      Lease& operator=(const Lease&) = delete;
      platform::GzipReader& operator*() const { return *reader_; }

     private:
      Readers& owner_;
      std::unique_ptr<platform::GzipReader> reader_;
    };

    // Waits for a slot.
    Lease Acquire();

   private:
    // A mutex and a condition variable, not std::counting_semaphore: that
    // one spins through sched_yield, which with thousands of waiting tasks
    // costs more than the inflating.
    std::mutex mu_;
    std::condition_variable freed_;
    int free_;
    std::vector<std::unique_ptr<platform::GzipReader>> idle_;

    void release(std::unique_ptr<platform::GzipReader> reader);
  } inflating;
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
// The hidden file the merge writes before renaming it onto `destName`.
std::string mergeTempName(const std::string& destName);

}  // namespace cdnlog::cdnmanagement
