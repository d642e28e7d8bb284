// Where the outcome of each listed file is decided: planDay (skipped), the
// fetch step (not saved), the inflate step (no piece, or one not whole) and
// here (a piece not copied, or no day file put in place); the MergeOutcome
// counts what reached the day file.
#include "cdnmanagement/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "clog/clog.h"
#include "clog/status_line.h"
#include "platform/fs.h"
#include "platform/stop.h"

namespace cdnlog::cdnmanagement {

std::set<std::string> DaysWritten::OtherDays() const {
  std::set<std::string> files;
  for (const auto& [file, day] : files_) {
    if (day != current_) files.insert(file);
  }
  return files;
}

bool DaysWritten::ByOtherDay(const std::string& file) const {
  const auto it = files_.find(file);
  return it != files_.end() && it->second != current_;
}

namespace {

// The layout file's name goes with it, unless something else stands there now.
void removeLayout(DayFiles& day) {
  if (!day.layout.valid()) return;
  platform::FileId id;
  const bool known = !platform::IdOf(day.layout.fd(), day.layoutName, id);
  day.layout.reset();
  if (known) platform::RemoveOwnQuietly(day.layoutName, id);
}

}  // namespace

MergeOutcome mergeFiles(DayFiles day, DaysWritten& daysWritten) {
  MergeOutcome outcome;
  outcome.listed = day.listed;
  // The day's [ERROR] line, also handed up for the run report.
  const auto dayFailed = [&outcome](std::string message) {
    clog::Error(message);
    outcome.why = std::move(message);
  };
  std::vector<Piece>& pieces = day.pieces;
  if (pieces.empty() || day.interrupted || platform::StopRequested()) {
    outcome.interrupted = day.interrupted || platform::StopRequested();
    removeLayout(day);
    return outcome;
  }
  clog::statusLine.SetPhase(clog::Phase::kMerging, pieces.size());
  clog::Info("merging files...");
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.name < b.name; });

  // Whatever keeps the new day file from its place: the temporary files go
  // (they never hold the only copy of anything), every download stays.
  platform::File temp;
  std::string tempName;
  std::optional<platform::FileId> tempId;
  const auto noDayFile = [&] {
    temp.reset();
    if (tempId) platform::RemoveOwnQuietly(tempName, *tempId);
    removeLayout(day);
    return outcome;
  };
  // The temporary file, once made: `tempId` lets it be removed later.
  const auto haveTemp = [&]() -> MaybeError {
    platform::FileId id;
    if (auto err = platform::IdOf(temp.fd(), tempName, id)) return err;
    tempId = id;
    return std::nullopt;
  };
  std::string destName;
  if (auto why = dayFileName(pieces.front().name, day.names, destName)) {
    dayFailed(why->message);
    return noDayFile();
  }
  outcome.dayFile = destName;
  // The run was asked to stop: the day file stays as it was.
  const auto stopped = [&] {
    outcome.interrupted = true;
    return noDayFile();
  };
  const auto notWritten = [&](const Error& err) {
    dayFailed(err.message + "; nothing is written under " + destName +
              ", and the downloaded files are kept");
    return noDayFile();
  };
  if (!day.layout.valid()) {
    // The pieces were only checked: the day planned no day file (the first
    // piece it planned names none), or its layout file could not be made.
    if (day.layoutErr) return notWritten(*day.layoutErr);
    std::string planned;
    if (auto why = dayFileName(day.firstPiece, day.names, planned)) dayFailed(why->message);
    return noDayFile();
  }
  if (daysWritten.ByOtherDay(destName)) {
    dayFailed("Cannot merge into " + destName +
              ": another day of this run wrote it; the downloaded files are kept");
    return noDayFile();
  }

  // The pieces whose whole content is in the temporary file, and those that
  // are in it although their decompression failed.
  std::vector<const Piece*> reached;
  if (day.laidOut) {
    // Every piece filled its place: the layout file is the day.
    temp = std::move(day.layout);
    tempName = day.layoutName;
    if (auto err = haveTemp()) return notWritten(*err);
    if (auto err = platform::TruncateTo(temp.fd(), day.length, tempName)) return notWritten(*err);
    for (const Piece& piece : pieces) {
      if (piece.whole) reached.push_back(&piece);
    }
    clog::statusLine.FileDone(pieces.size());
  } else {
    // Piece by piece, into a fresh temporary file; the layout file is read
    // through its descriptor (creating the new file may take its name).
    tempName = mergeTempName(destName);
    if (auto err = platform::CreateFile(tempName, temp, false, 0600)) return notWritten(*err);
    if (auto err = haveTemp()) return notWritten(*err);
    uint64_t length = 0;
    for (const Piece& piece : pieces) {
      if (platform::StopRequested()) return stopped();
      // The piece's [ERROR] line, handed up under the name of its download.
      const auto fileFailed = [&](std::string message) {
        clog::Error(message);
        outcome.failures.push_back({piece.source, std::move(message)});
      };
      clog::statusLine.FileDone();
      platform::CopyEnd failedEnd = platform::CopyEnd::kRead;
      MaybeError err = platform::CopyRange(day.layout.fd(), piece.offset, piece.regionBytes,
                                           day.layoutName, temp.fd(), tempName, &failedEnd);
      if (!err && piece.spill) {
        err = platform::CopyRange(piece.spill->fd(), 0, piece.spillBytes, piece.name, temp.fd(),
                                  tempName, &failedEnd);
      }
      if (err && failedEnd == platform::CopyEnd::kWrite) return notWritten(*err);
      if (err) {
        // The piece is left out whole, not in part: the day file goes on
        // where it ended before it.
        fileFailed("Merge of " + piece.name + " into " + destName + " broke off: " + err->message + "; " +
                   piece.source + " is kept");
        if (auto cut = platform::TruncateTo(temp.fd(), length, tempName)) return notWritten(*cut);
        continue;
      }
      clog::statusLine.AddBytes(piece.bytes());
      length += piece.bytes();
      if (piece.whole) reached.push_back(&piece);
    }
    removeLayout(day);
  }

  // A day file that stands is replaced only by a day at least as good: one
  // that holds every file the listing names, and is no shorter.
  const std::optional<platform::Entry> old = platform::StatEntry(destName);
  if (old && old->regular) {
    struct stat st;
    if (::fstat(temp.fd(), &st) != 0) return notWritten(SystemError("stat", tempName, errno));
    const auto length = static_cast<uint64_t>(st.st_size);
    if (reached.size() < day.listed) {
      dayFailed("Kept " + destName + " as it was: " + std::to_string(day.listed - reached.size()) +
                " of the " + std::to_string(day.listed) +
                " files this day lists did not reach the new day file whole; the downloaded "
                "files are kept beside it");
      return noDayFile();
    }
    if (length < old->size) {
      dayFailed("Kept " + destName + " as it was: the new day file is shorter (" +
                std::to_string(length) + " bytes, against " + std::to_string(old->size) +
                "); the downloaded files are kept beside it");
      return noDayFile();
    }
  }

  // The last moment a stop keeps the day file as it was.
  if (platform::StopRequested()) return stopped();
  // Never more readers than the file it replaces had.
  if (auto err = platform::MatchAccess(temp.fd(), tempName, old)) return notWritten(*err);
  if (auto err = temp.Close(tempName)) return notWritten(*err);
  if (auto err = platform::RenameOwn(tempName, *tempId, destName)) return notWritten(*err);
  daysWritten.Record(destName);

  // The day file holds them now.
  for (const Piece* piece : reached) platform::RemoveOwnQuietly(piece->source, piece->sourceId);
  outcome.reached = reached.size();
  outcome.written = true;
  return outcome;
}

}  // namespace cdnlog::cdnmanagement
