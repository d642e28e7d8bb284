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

MergeOutcome mergeFiles(DayFiles day, DaysWritten& daysWritten) {
  MergeOutcome outcome;
  outcome.listed = day.listed;
  // The day's [ERROR] line, also handed up for the run report.
  const auto dayFailed = [&outcome](std::string message) {
    clog::Error(message);
    outcome.why = std::move(message);
  };

  std::vector<Piece>& pieces = day.pieces;
  if (pieces.empty()) return outcome;
  clog::statusLine.SetPhase(clog::Phase::kMerging, pieces.size());
  clog::Info("merging files...");
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.name < b.name; });

  std::string destName;
  if (auto why = dayFileName(pieces.front().name, day.names, destName)) {
    dayFailed(why->message);
    return outcome;
  }
  outcome.dayFile = destName;
  const std::string tempName = mergeTempName(destName);
  // Whatever keeps the new day file from its place: the temporary file goes
  // (it never holds the only copy of anything), every download stays.
  platform::File temp;
  const auto noDayFile = [&] {
    temp.reset();
    day.temp.reset();
    platform::RemoveQuietly(tempName);
    return outcome;
  };
  const auto notWritten = [&](const Error& err) {
    dayFailed(err.message + "; nothing is written under " + destName +
              ", and the downloaded files are kept");
    return noDayFile();
  };
  if (daysWritten.ByOtherDay(destName)) {
    dayFailed("Cannot merge into " + destName +
              ": another day of this run wrote it; the downloaded files are kept");
    return noDayFile();
  }

  // The pieces whose whole content is in the temporary file, and those that
  // are in it although their decompression failed (removed once the day
  // file is in place; their downloads stay).
  std::vector<const Piece*> reached;
  std::vector<const Piece*> unverified;
  if (day.temp.valid() &&
      std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.inDayFile; })) {
    // Every piece went straight to its place: the day is in the temporary
    // file already, and no piece has a file of its own; whatever an earlier
    // run left under a piece's name goes, as it would have been replaced.
    temp = std::move(day.temp);
    std::vector<std::string> names;
    for (const Piece& piece : pieces) {
      reached.push_back(&piece);
      names.push_back(piece.name);
    }
    platform::RemoveQuietlyAll(names);
    clog::statusLine.FileDone(pieces.size());
  } else {
    // Piece by piece, into a fresh temporary file. Pieces that did fill
    // their place in a laid-out one are read from there, through its
    // descriptor: creating the new file takes its name, and its space is
    // freed once it is closed.
    const platform::File laidOut = std::move(day.temp);
    if (auto err = platform::CreateFile(tempName, temp, false, 0600)) return notWritten(*err);
    uint64_t length = 0;
    for (const Piece& piece : pieces) {
      // The piece's [ERROR] line, handed up under the name of its download.
      const auto fileFailed = [&](std::string message) {
        clog::Error(message);
        outcome.failures.push_back({piece.source.empty() ? piece.name : piece.source, std::move(message)});
      };
      clog::statusLine.FileDone();
      if (!piece.inDayFile && !piece.created) continue;  // its decompression failed, and said so
      platform::CopyEnd failedEnd = platform::CopyEnd::kRead;
      MaybeError err;
      if (piece.inDayFile) {
        err = platform::CopyRange(laidOut.fd(), piece.offset, piece.size, tempName, temp.fd(),
                                  tempName, &failedEnd);
      } else {
        platform::File in;
        err = platform::OpenForReading(piece.name, in);
        if (!err) err = platform::CopyAll(in.fd(), piece.name, temp.fd(), tempName, &failedEnd);
      }
      if (err && failedEnd == platform::CopyEnd::kWrite) return notWritten(*err);
      if (err) {
        // The piece is left out whole, not in part: the day file goes on
        // where it ended before it.
        fileFailed("Merge of " + piece.name + " into " + destName + " broke off: " + err->message +
                   "; " + (piece.inDayFile ? piece.source : piece.name) + " is kept");
        if (auto cut = platform::TruncateTo(temp.fd(), length, tempName)) return notWritten(*cut);
        continue;
      }
      const off_t end = ::lseek(temp.fd(), 0, SEEK_CUR);
      if (end < 0) return notWritten(SystemError("seek", tempName, errno));
      clog::statusLine.AddBytes(static_cast<uint64_t>(end) - length);
      length = static_cast<uint64_t>(end);
      if (piece.whole) {
        reached.push_back(&piece);
        platform::RemoveQuietly(piece.name);  // its download stays until the day file is in place
      } else {
        unverified.push_back(&piece);
      }
    }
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

  // Never more readers than the file it replaces had.
  if (auto err = platform::MatchAccess(temp.fd(), tempName, old)) return notWritten(*err);
  if (auto err = temp.Close(tempName)) return notWritten(*err);
  if (auto err = platform::Rename(tempName, destName)) return notWritten(*err);
  daysWritten.Record(destName);

  // The day file holds them now.
  for (const Piece* piece : reached) {
    if (!piece->source.empty()) platform::RemoveQuietly(piece->source);
  }
  for (const Piece* piece : unverified) platform::RemoveQuietly(piece->name);
  outcome.reached = reached.size();
  outcome.written = true;
  return outcome;
}

}  // namespace cdnlog::cdnmanagement
