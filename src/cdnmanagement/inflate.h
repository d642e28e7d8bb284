// The inflate step of a day: every file the fetch step saved is gunzipped on
// a pool of as many workers as there are cores, each worker with a reader
// (and its buffers) of its own for all the files it takes.
//
// Where the bytes go: before anything is inflated, every piece gets its place
// in the day's temporary file (mergeTempName of the day file), in name order,
// sized as its download's gzip trailers announce (the layout); each
// decompression writes straight there, so that the merge has nothing to copy.
// A piece whose bytes do not fill its place exactly goes to its own file
// instead (see decompressExecute). Where a size is unknown, or the day will
// not be merged under that name anyway, nothing is laid out and every piece
// goes to its own file.
//
// Lines: "Cannot decompress NAME: ..." for a saved name without "."; then
// "Decompress file NAME..." for every other saved file, in list order, before
// the first one is inflated; then each failure as it happens.
//
// What it leaves on disk: for each saved file with a "." in its name, its
// piece (decompressedName), unless the name would be empty or the piece's
// bytes filled its place in the layout (then it has no file of its own);
// a piece whose decompression failed has its file, empty at least. The
// day's temporary file when pieces were laid out (open in the returned
// DayFiles). Every download stays: the merge removes it once the
// day file holds its content.
//
// Thread-safety: call it from one thread; the workers it starts beside it
// have all ended when it returns, and share only the console log and the
// status line. Failure: a file fails on its own (logged); the step itself
// does not fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cdnmanagement/day_plan.h"
#include "cdnmanagement/fetch.h"
#include "cdnmanagement/file_failure.h"
#include "platform/fs.h"
#include "platform/gzip.h"

namespace cdnlog::cdnmanagement {

// A piece's place in the day's temporary file: `size` bytes from `offset`,
// the plain size that its gzip trailer announces.
struct Region {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string file;  // the temporary file's name, for messages
};

// How a decompression ended.
struct Decompressed {
  bool whole = false;      // every member verified
  bool inDayFile = false;  // the bytes filled the piece's Region exactly
  bool created = false;    // the piece's own file was created
  std::string failure;     // the message of its [ERROR] line, when it failed
};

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

// What the inflate step hands to the merge.
struct DayFiles {
  size_t listed = 0;             // the files the day's listing names
  std::vector<Piece> pieces;     // in any order
  std::set<std::string> names;   // every name the day's files may write
  platform::File temp;           // the day's temporary file, when pieces went straight into it
  std::vector<FileFailure> failures;  // the saved files that failed to decompress, in list order
};

// Gunzips `name` into `newName` with `reader`. Given a region, the bytes go
// there instead while they fit it, and `newName` is not created; once they
// don't, or the decompression fails, everything goes to `newName` (created,
// empty at least).
// `name` stays. A failure is logged ("Decompress file NAME failed: ...").
// Safe on any thread with a reader of its own; two calls never share a piece.
Decompressed decompressExecute(const std::string& name, const std::string& newName,
                               const Region* region, platform::GzipReader& reader);

// Inflates what `fetched` saved. `plan` gives the day's names and listing
// size; `otherDays` the day files other days of the run wrote (no layout
// into one of those).
DayFiles inflateFiles(const Fetched& fetched, DayPlan plan, const std::set<std::string>& otherDays);

}  // namespace cdnlog::cdnmanagement
