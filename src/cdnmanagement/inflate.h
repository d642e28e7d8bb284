// The inflate step of a day, which runs beside the fetch step: every file
// the day fetches is gunzipped on a pool of as many workers as the run may
// use CPUs (platform/cpus.h) while the transfers still run, each file as its bytes arrive, or at
// the latest once its transfer has ended; then the step waits for the last.
//
// Where the bytes go: the day file is the concatenation of the pieces in
// name order, so each piece gets its place in the day's layout file
// (mergeTempName of the planned day file) as soon as the size of every
// piece before it is known, and its inflating writes straight there. A
// piece's size is what its download's gzip trailers announce once the
// download is whole (platform::GzipSizeScanner), or what inflating it really
// gave. Bytes beyond a size announced wrongly go to a file of the piece's own
// that has no name; the merge then copies the day together piece by piece.
//
// What it reads: only files the run created, through names it checks first
// (platform::OpenOwnForReading): a download whose name was given to another
// file meanwhile fails ("NAME was replaced while the run worked; nothing read
// from it") and nothing of it reaches the day file.
//
// What it leaves on disk: the layout file (handed to the merge). A download
// that stayed under its temporary name because a regular file stood under
// its own (decision: a download never replaces an earlier one before it has
// proved itself) takes the name once it has inflated whole, and is removed
// otherwise. Nothing else: no piece ever stands under a name of its own.
//
// Verdicts: a file's is that of its attempt that ended whole. A fault met
// while an attempt still arrives stops that attempt's inflating and is not
// logged: a retry inflates afresh, a download that fails for good brings
// nothing to the day, and a whole one is inflated afresh to judge it. So a
// failure line that says "NAME is kept" is written only of a file whole on
// disk, and a file fails once, in one line.
//
// A stop (platform/stop.h) is looked at between one buffer and the next:
// the workers then end, and Finish or Abandon give the day up (see Abandon).
//
// Lines: none while the transfers run. Phase() writes, in the order the
// downloads ended, "Cannot decompress NAME: ..." for a saved name without
// "." and "Decompress file NAME..." for every other saved file, then each
// failure already met; later failures follow as they happen.
//
// Thread-safety: the download calls (Begin, Grew, Whole, Dropped, Failed)
// come from the fetch step's thread, Phase and Finish from the day's thread;
// the workers share the state under one mutex. The workers and at most one
// caller thread are all the threads it adds. Failure: a file fails on its own
// (logged); the step itself does not fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cdnmanagement/day_plan.h"
#include "cdnmanagement/file_failure.h"
#include "platform/fs.h"

namespace cdnlog::cdnmanagement {

// A decompressed piece of the day, as the merge takes it.
struct Piece {
  std::string name;           // what the download decompresses to (never created)
  std::string source;         // the download, removed once the day file holds the whole piece
  platform::FileId sourceId;  // its identity, so that only that file is removed
  bool whole = false;         // inflated whole, every member verified
  // Its bytes: the first `regionBytes` at `offset` of the layout file, then
  // the `spillBytes` of `spill`. A piece that fills its place exactly has
  // regionBytes == size and no spill.
  uint64_t offset = 0;
  uint64_t size = 0;          // the place the layout gave it
  uint64_t regionBytes = 0;
  std::shared_ptr<platform::File> spill;
  uint64_t spillBytes = 0;
  bool fits() const { return !spill && regionBytes == size; }
  uint64_t bytes() const { return regionBytes + spillBytes; }
};

// What the inflate step hands to the merge.
struct DayFiles {
  size_t listed = 0;             // the files the day's listing names
  std::vector<Piece> pieces;     // every piece with bytes for the day, in name order
  std::set<std::string> names;   // every name the day's files may write
  platform::File layout;         // the layout file, when there is one
  std::string layoutName;        // its name
  bool laidOut = false;          // layout holds the day, pieces in name order, in its first
  uint64_t length = 0;           // `length` bytes
  std::string firstPiece;        // the first piece the day planned, in name order
  MaybeError layoutErr;          // why there is no layout file, where it could not be created
  std::vector<FileFailure> failures;  // the saved files that failed to decompress, as their
                                      // [ERROR] lines say
  bool interrupted = false;      // the run was asked to stop (Inflater::Abandon): no piece,
                                 // no layout file; the day is not merged
};

class Inflater {
 public:
  // Sets up the day of `plan`; creates the layout file when the plan names a
  // day file. `workers`: at most this many threads inflate at once.
  Inflater(const DayPlan& plan, size_t workers);
  ~Inflater();  // waits for the workers
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // --- the fetch step, for file `i` of plan.fetches ---
  // A new attempt's file `temp` was created, with identity `id`.
  void Begin(size_t i, const std::string& temp, const platform::FileId& id);
  // The attempt's file holds `written` bytes now.
  void Grew(size_t i, uint64_t written);
  // The transfer ended whole, `size` bytes (its file is closed). It takes
  // its name now, unless a regular file stands there, which it replaces only
  // once it has inflated whole. `plainSize` is the guess from its trailers.
  // An error when it could not take its name: the file then failed (its
  // temporary file is gone), and the caller logs the error.
  MaybeError Whole(size_t i, uint64_t size, std::optional<uint64_t> plainSize);
  // The attempt failed and another follows: what it wrote is gone.
  void Dropped(size_t i);
  // The transfer failed for good: the file has no piece in the day.
  void Failed(size_t i);

  // --- the day's thread, once the transfers have ended ---
  // Writes the step's lines (see the top of this file).
  void Phase();
  // Waits for every file, and hands the day to the merge. When the run is
  // asked to stop meanwhile, it abandons the day (below) and returns it
  // interrupted.
  DayFiles Finish();

  // The run was asked to stop (platform/stop.h): the workers end at their
  // next buffer, and what the day holds under temporary names goes: the
  // layout file, and the downloads that arrived whole but wait under their
  // temporary name to replace an earlier one (which stays). Downloads that
  // took their names stay. The day's thread, once the transfers have ended.
  void Abandon();

  // For tests: how many files hold a decoder's state now (a file parked
  // while its attempt arrives does; one waiting for its next attempt does
  // not).
  size_t StatesHeld();

 private:
  struct File;
  struct Work;
  enum class Emit { kDone, kStale, kFailed };

  // Under mu_.
  bool workable(const File& f) const;
  void placeNext();
  void settle(File& f, uint64_t size);
  void maybeQueue(File& f);
  void restart(File& f);
  void releaseWork(File& f);
  void attemptFaulted(File& f);
  void noBytes(File& f);
  void finish(File& f);
  void report(const File& f, const std::string& line);
  void runOne(std::unique_lock<std::mutex>& lock);
  void decompressExecute(File& f, std::unique_lock<std::mutex>& lock);
  void verdict(File& f, const MaybeError& fault, std::unique_lock<std::mutex>& lock);
  // Without mu_.
  void worker();
  Emit emit(File& f, int gen, const uint8_t* data, size_t len);

  std::mutex mu_;
  std::condition_variable workCv_;   // work queued, or the end
  std::condition_variable doneCv_;   // a file done
  std::vector<std::unique_ptr<File>> files_;  // by plan index
  std::vector<size_t> order_;        // the pieces' plan indexes, in name order
  size_t nextPlace_ = 0;             // order_ before this index is placed and settled
  uint64_t cursor_ = 0;              // where the next piece's place begins
  std::deque<size_t> queue_;         // files ready for a worker
  uint64_t queuedBytes_ = 0;         // their bytes still to inflate, as queued
  bool flush_ = false;               // the transfers have ended: no batch is waited for
  std::vector<size_t> saved_;        // files that arrived whole, in the order their transfers ended
  std::vector<std::string> reports_; // failure lines met before Phase
  std::vector<FileFailure> failures_;  // every file's failure line, for the run report
  bool phase_ = false;               // Phase has run: failures are logged as they happen
  size_t pending_ = 0;               // pieces not done yet
  bool stop_ = false;
  size_t maxWorkers_;
  size_t idle_ = 0;
  std::vector<std::jthread> threads_;
  std::vector<std::unique_ptr<Work>> freeWork_;  // decoders kept for reuse

  size_t listed_ = 0;
  std::set<std::string> names_;
  std::string firstPiece_;
  platform::File layout_;
  std::string layoutName_;
  MaybeError layoutErr_;
};

}  // namespace cdnlog::cdnmanagement
