// The plan of a day: which items of a listing are fetched, and every name on
// disk their steps write (the download, its hidden temporary file, the
// decompressed piece, the day file and its temporary file), settled before
// any download starts, so that no two steps of a day ever write one file.
// Also the rules that turn a listed name into those names.
//
// Pure functions of their arguments: no file is touched, any thread may call
// them. Nothing fails: an item that cannot be fetched safely is left out of
// the plan, with a message saying why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cdnmanagement/file_failure.h"
#include "cloud/response/DescribeCdnDomainLogsResponse.h"
#include "error.h"

namespace cdnlog::cdnmanagement {

using cloud::response::LogItem;

struct DayPlan {
  struct Fetch {
    std::string path;  // the URL
    std::string name;  // the local file name
    int64_t size = 0;  // the listing's LogSize (0 or less: not given)
  };
  size_t listed = 0;                 // the items the listing names
  std::vector<Fetch> fetches;        // in listing order
  std::vector<FileFailure> skipped;  // one per item left out, in listing order: its local
                                     // name and the message of its error line
  std::set<std::string> names;       // the downloads and pieces of `fetches`
  std::string dayFile;               // the day file's name the listing leads to, if any
};

// Plans a day. An item is left out when its LogName holds a NUL byte (the
// system calls would see a shorter name) or another control character, when
// it gives no file name or a hidden one (beginning with "."; the tool's own
// temporary files are hidden), when its download or its piece would take a
// name that an earlier item writes, that of the day file (or of its
// temporary file) that the listing leads to, or one of `otherDays`: the day
// files that other days of the run wrote. A file's URL is `scheme`, "://",
// then its LogPath.
DayPlan planDay(const std::vector<LogItem>& itemSet, const std::set<std::string>& otherDays,
                const std::string& scheme);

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
// Both are ".NAME.part" where that fits in a file name (255 bytes); for a
// longer NAME, the first bytes of it, "~", a hash of the whole of it and
// ".part", so that every name that is valid has a temporary name that is
// too, the same one in every run (a killed run's is found again).
std::string temporaryName(const std::string& name);

// The day file's name for `firstPiece`, the first piece in name order, into
// `destName`; or why the day has none: the name has too few "_", or it is
// one of `names` (the day's own files: the plan kept them off the planned
// day file's name, but the first piece that names the day may differ from
// the planned one when downloads failed).
MaybeError dayFileName(const std::string& firstPiece, const std::set<std::string>& names,
                       std::string& destName);

}  // namespace cdnlog::cdnmanagement
