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
// an error reply from the service ends the process with status 1. Each
// downloaded file stays on disk until the day file that holds its content is
// in place: whatever stops a day (a kill, a full disk, a refusal to replace a
// better day file), its files that arrived whole are still there.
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
  std::string dayFile;               // the day file's name the listing leads to, if any
};

// Plans a day. An item is left out when its LogName holds a NUL byte (the
// system calls would see a shorter name) or another control character, when
// it gives no file name or a hidden one (beginning with "."; the tool's own
// temporary files are hidden), when its download or its piece would take a
// name that an earlier item writes, that of the day file (or of its
// temporary file) that the listing leads to, or one of `otherDays`: the day
// files that other days of the run wrote.
DayPlan planDay(const std::vector<LogItem>& itemSet, const std::set<std::string>& otherDays = {});

// A decompressed piece of the day.
struct Piece {
  std::string name;
  bool whole = false;      // decompressed with every member verified
  bool inDayFile = false;  // its bytes are at [offset, offset + size) of the
                           // day's temporary file; its own file stays empty
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string source;      // the download it came from, removed once the day
                           // file holds the whole piece
  bool created = true;     // its own file was created (and so may be opened)
};

// What the decompression phase hands to the merge.
struct DayFiles {
  size_t listed = 0;             // the files the day's listing names
  std::vector<Piece> pieces;     // in any order
  std::set<std::string> names;   // every name the day's files may write
  platform::File temp;           // the day's temporary file, when pieces went straight into it
};

// How a day's merge ended, for counting what a day lacks.
struct MergeOutcome {
  size_t listed = 0;     // the files the day's listing names
  size_t reached = 0;    // of them, those whose whole content is in a new
                         // day file now in place (0 when none was put there)
  bool written = false;  // a new day file was put in place
};

// A piece's place in the day's temporary file: `size` bytes from `offset`,
// the plain size that its gzip trailer announces.
struct Region {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string file;  // the temporary file's name, for messages
};

// The plain size each saved file looks to have, by name; none where it does
// not look like gzip data.
using PlainSizes = std::map<std::string, std::optional<uint64_t>>;

// How a decompression ended.
struct Decompressed {
  bool whole = false;      // every member verified
  bool inDayFile = false;  // the bytes filled the piece's Region exactly
  bool created = false;    // the piece's own file was created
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
  // at once. Returns the pieces. Removes the temporary files a killed run
  // may have left under the day's names first.
  DayFiles downloadAndDecompressFiles(const std::vector<LogItem>& itemSet);
  // Fetches `path` into the file `name`: the body goes to a hidden temporary
  // file that takes the name once whole. Appends `name` to `nameList` then,
  // and what it looks to decompress to (a guess from its gzip trailers) to
  // `plainSizes`. A reply whose final status is not 2xx writes nothing; a
  // body that breaks off is kept under `name` unless a regular file stands
  // there already (an earlier run's download, which stays as it was).
  void downloadExecute(const std::string& path, const std::string& name,
                       std::vector<std::string>& nameList, PlainSizes* plainSizes = nullptr);
  // Gunzips `name` into `newName`. Given a region, the bytes go there
  // instead while they fit it; once they don't, or the decompression fails,
  // everything goes to `newName` (which is created, empty, either way).
  // `name` stays: it is removed only once the day file holds its content.
  Decompressed decompressExecute(const std::string& name, const std::string& newName,
                                 const Region* region = nullptr);
  // Concatenates the pieces in name order into a temporary file (0600 while
  // written), then renames it onto the day file's name, so that the day file
  // is either whole or as it was. Where a regular day file stands, it is
  // replaced only by a day that holds every listed file whole and is at
  // least as long, and the new one takes its access (platform::MatchAccess);
  // a day file that another day of this run wrote is never replaced. Once
  // the new day file is in place, the downloads and pieces it holds are
  // removed; before, only pieces copied whole (their downloads stay). When
  // no new day file is put in place, the temporary file is removed and
  // every download stays. When every piece was decompressed straight into
  // its place in `day.temp`, nothing is copied.
  MergeOutcome mergeFiles(DayFiles day);

  cloud::api::DescribeCdnDomainLogsRequest& request() { return *req; }

  // The day that DownloadLogOneDay runs; tests of the steps set it.
  void SetCurrentDay(const std::string& logDay) { currentDay_ = logDay; }

 private:
  // The day files that days of this run other than the current one wrote.
  std::set<std::string> otherDaysFiles() const;

  std::mutex lock;  // guards the name list of a day's download tasks
  // The day files this run put in place, each with the day it holds: one
  // day never replaces another's.
  std::map<std::string, std::string> dayFilesWritten_;
  std::string currentDay_;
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
// The hidden file a download is written to before it takes the name `name`.
// Never the name of another file of the day: their names never begin with ".".
std::string downloadTempName(const std::string& name);

}  // namespace cdnlog::cdnmanagement
