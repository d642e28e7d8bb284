// Why inflating follows the bytes, and how a piece finds its place.
//
// A day's transfers share one link; on any real one the cores would wait for
// the bytes and then the link for the cores. So a file is inflated while it
// arrives: a worker reads the download's file up to what the transfer has
// written, inflates that much, parks the file (its decoder keeps its state)
// and goes on with another, until the transfer has ended and the decoder has
// seen every byte.
//
// The output must land at the piece's place in the day, which is the sum of
// the sizes of the pieces before it in name order. Those sizes come from the
// downloads' gzip trailers, read as the bytes stream past (GzipSizeScanner),
// so they are known once each of those downloads is whole: the places are
// handed out in name order, each as soon as every piece before it has a
// size (placeNext). The fetch step runs the transfers in listing order, a
// window of bytes at a time, so that the downloads whole first are the ones
// whose places are needed first.
//
// A size from the trailers is a guess that inflating checks. Writes into a
// place are claimed under the lock (`reserved`), and a guess is taken as the
// place's end only when no more than that has been claimed; past the end,
// bytes go to a file of the piece's own. A guess that proves wrong, a piece
// that broke off or a download that failed after its place was given leaves
// the layout with a hole or an overflow, and the merge then copies the day
// together piece by piece: slower, the same bytes.
//
// An attempt of a transfer that fails takes what it inflated with it: the
// generation `gen` changes, the worker notices at its next step and starts
// the piece afresh on the next attempt's file. One worker at a time works a
// file (`busy`), so a place is never written by two; a failed file gives its
// place to the next piece only once no worker holds it.
//
// A verdict belongs to its attempt. A fault met while an attempt still
// arrives (its gzip data, the write of its bytes, the opening of its file)
// says nothing yet of the file: the attempt may be cut and the next one
// whole. So the fault only stops that attempt's inflating (`faulted`), and
// nothing is logged; the attempt's end decides. Cut and tried again: the
// next attempt starts afresh. Failed for good: the file brings nothing to the
// day (its download's line says why). Whole: the whole download is inflated
// afresh, and what that finds is the file's verdict, logged as for any whole
// download, when the file is on disk to be kept.
//
// A file between two attempts holds no decoder: its state goes back to the
// pool, so that a day whose many files wait for a retry costs no more memory
// than one whose files arrive at once.
#include "cdnmanagement/inflate.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <deque>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "clog/clog.h"
#include "clog/status_line.h"
#include "platform/gzip_decoder.h"
#include "platform/stop.h"

namespace cdnlog::cdnmanagement {

namespace {

// A download still arriving is taken up again once this much more of it is
// there; a small file is inflated in one go once whole.
constexpr uint64_t kFollowBytes = 512 * 1024;
// A sleeping worker is woken once this much is queued, or this many files:
// a day of thousands of small files costs a wake-up a batch, not one a file
// (one a file cost more than their inflating). A download followed while it
// arrives always has kFollowBytes queued, so it never waits for a batch.
constexpr uint64_t kWakeBytes = kFollowBytes;
constexpr size_t kWakeFiles = 32;
constexpr size_t kInputSize = 256 * 1024;
constexpr size_t kOutputSize = 256 * 1024;

}  // namespace

struct Inflater::Work {
  platform::GzipDecoder decoder;
  uint64_t consumed = 0;  // input bytes given to the decoder
  uint64_t produced = 0;  // plain bytes out of it
  void Reset() {
    decoder.Reset();
    consumed = produced = 0;
  }
};

struct Inflater::File {
  size_t index = 0;
  std::string name;   // the download's name
  std::string piece;  // what it decompresses to; empty: it is not decompressed

  // The transfer's current attempt.
  int gen = 0;
  bool attempt = false;  // an attempt's file stands (Begin, until Dropped or Failed)
  std::string current;  // the name its file stands under
  platform::FileId id;
  uint64_t written = 0;
  enum class Download { kRunning, kWhole, kFailed } download = Download::kRunning;
  bool replacesRegular = false;

  // Its place in the layout.
  bool placed = false;
  uint64_t offset = 0;
  bool settled = false;  // `size` is known: the place's end, and where the next begins
  uint64_t size = 0;
  uint64_t reserved = 0;  // bytes of the place claimed by its inflating
  std::shared_ptr<platform::File> spill;
  uint64_t spillBytes = 0;

  // Its inflating.
  bool queued = false;
  uint64_t queuedBytes = 0;  // its part of queuedBytes_ while queued
  bool busy = false;
  bool faulted = false;  // its attempt met a fault while arriving: it waits for the attempt's end
  int workedGen = 0;    // the generation its worker took it under
  MaybeError writeErr;  // why its bytes could not be written
  std::unique_ptr<Work> work;
  enum class Verdict { kNone, kWhole, kBroken, kNoBytes } verdict = Verdict::kNone;
  bool done = false;

  uint64_t consumed() const { return work ? work->consumed : 0; }
};

Inflater::Inflater(const DayPlan& plan, size_t workers)
    : maxWorkers_(std::max<size_t>(workers, 1)), listed_(plan.listed), names_(plan.names) {
  for (size_t i = 0; i < plan.fetches.size(); ++i) {
    auto f = std::make_unique<File>();
    f->index = i;
    f->name = plan.fetches[i].name;
    if (f->name.find('.') != std::string::npos) f->piece = decompressedName(f->name);
    if (!f->piece.empty()) {
      order_.push_back(i);
      ++pending_;
    }
    files_.push_back(std::move(f));
  }
  std::sort(order_.begin(), order_.end(),
            [&](size_t a, size_t b) { return files_[a]->piece < files_[b]->piece; });
  if (!order_.empty()) firstPiece_ = files_[order_.front()]->piece;

  // The layout file takes the planned day file's temporary name: that is
  // where the merge puts the day together anyway. Without one the pieces are
  // only checked: the day will not be merged.
  if (!plan.dayFile.empty() && !order_.empty()) {
    layoutName_ = mergeTempName(plan.dayFile);
    if (auto err = platform::CreateFile(layoutName_, layout_, /*readable=*/true, 0600)) {
      layoutErr_ = std::move(err);
    }
  }
  if (!layout_.valid()) {
    for (size_t i : order_) files_[i]->placed = true;
  }
  std::lock_guard lock(mu_);
  placeNext();
}

Inflater::~Inflater() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  workCv_.notify_all();
  threads_.clear();  // joins
}

void Inflater::Begin(size_t i, const std::string& temp, const platform::FileId& id) {
  std::lock_guard lock(mu_);
  File& f = *files_[i];
  ++f.gen;
  f.attempt = true;
  f.current = temp;
  f.id = id;
  f.written = 0;
  if (!f.busy) restart(f);
}

void Inflater::Grew(size_t i, uint64_t written) {
  std::lock_guard lock(mu_);
  File& f = *files_[i];
  f.written = written;
  maybeQueue(f);
}

MaybeError Inflater::Whole(size_t i, uint64_t size, std::optional<uint64_t> plainSize) {
  std::lock_guard lock(mu_);
  File& f = *files_[i];
  // The name changes under the lock, so that a worker that finds its file
  // gone from the name it looked up sees the new one when it looks again.
  const auto earlier = platform::StatEntry(f.name);
  const bool waits = !f.piece.empty() && earlier && earlier->regular;
  if (!waits) {
    if (auto err = platform::RenameOwn(f.current, f.id, f.name)) {
      ++f.gen;
      f.download = File::Download::kFailed;
      platform::RemoveOwnQuietly(f.current, f.id);
      if (!f.piece.empty() && !f.done && !f.busy) noBytes(f);
      return err;
    }
    f.current = f.name;
  }
  saved_.push_back(i);
  f.download = File::Download::kWhole;
  f.written = size;
  f.replacesRegular = waits;
  if (f.piece.empty()) return std::nullopt;
  if (f.done) {
    // Already failed (its file was replaced under it): it replaces nothing.
    if (waits) platform::RemoveOwnQuietly(f.current, f.id);
    return std::nullopt;
  }
  // The guess is the place's end unless more than that is written already.
  // An attempt that met a fault while it arrived is whole after all: its
  // verdict is what inflating the whole of it finds.
  if (f.faulted) restart(f);
  if (plainSize && f.reserved <= *plainSize && !f.settled) settle(f, *plainSize);
  maybeQueue(f);
  return std::nullopt;
}

void Inflater::Dropped(size_t i) {
  std::lock_guard lock(mu_);
  File& f = *files_[i];
  ++f.gen;
  f.attempt = false;
  f.written = 0;
  if (!f.busy) restart(f);
}

void Inflater::Failed(size_t i) {
  std::lock_guard lock(mu_);
  File& f = *files_[i];
  ++f.gen;
  f.attempt = false;
  f.download = File::Download::kFailed;
  if (f.piece.empty() || f.done) return;
  // A worker that holds it lets go first (release), so that nothing it
  // writes lands in a place handed on.
  if (!f.busy) noBytes(f);
}

// Under mu_: the file starts afresh with its next attempt; until then it
// holds no decoder.
void Inflater::restart(File& f) {
  releaseWork(f);
  f.reserved = 0;
  f.faulted = false;
}

// Under mu_: the file's decoder goes back to the pool.
void Inflater::releaseWork(File& f) {
  if (f.work) freeWork_.push_back(std::move(f.work));
}

// Under mu_: a file whose download failed, or that cannot be read, brings
// nothing to the day.
void Inflater::noBytes(File& f) {
  f.verdict = File::Verdict::kNoBytes;
  f.reserved = 0;
  if (!f.settled) settle(f, 0);
  finish(f);
}

// Under mu_.
void Inflater::finish(File& f) {
  if (f.done) return;
  f.done = true;
  releaseWork(f);
  if (phase_) clog::statusLine.FileDone();
  if (--pending_ == 0) doneCv_.notify_all();
}

void Inflater::settle(File& f, uint64_t size) {
  f.settled = true;
  f.size = size;
  placeNext();
}

void Inflater::placeNext() {
  if (!layout_.valid()) return;
  while (nextPlace_ < order_.size()) {
    File& f = *files_[order_[nextPlace_]];
    if (!f.placed) {
      f.placed = true;
      f.offset = cursor_;
      maybeQueue(f);
    }
    if (!f.settled) break;
    cursor_ += f.size;
    ++nextPlace_;
  }
}

// Whether a worker can go on with `f` now.
bool Inflater::workable(const File& f) const {
  return !f.piece.empty() && !f.done && f.placed && !f.faulted &&
         (f.download == File::Download::kWhole || (f.download == File::Download::kRunning && f.attempt));
}

void Inflater::maybeQueue(File& f) {
  if (stop_ || f.busy || f.queued || !workable(f)) return;
  const bool whole = f.download == File::Download::kWhole;
  if (!whole && f.written < f.consumed() + kFollowBytes) return;
  f.queued = true;
  f.queuedBytes = f.written - std::min(f.written, f.consumed());
  queuedBytes_ += f.queuedBytes;
  queue_.push_back(f.index);
  if (idle_ > 0) {
    // A whole file whose size is not settled yet holds back the places of
    // the pieces after it: it is taken up at once.
    const bool urgent = whole && !f.settled;
    if (urgent || flush_ || queuedBytes_ >= kWakeBytes || queue_.size() >= kWakeFiles) {
      workCv_.notify_one();
    }
    return;
  }
  if (threads_.size() < maxWorkers_) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      // Fewer workers do the same work; with none, Finish does it.
    }
  }
}

void Inflater::report(const File& f, const std::string& line) {
  failures_.push_back({f.name, line});
  if (phase_) {
    clog::Error(line);
  } else {
    reports_.push_back(line);
  }
}

void Inflater::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      workCv_.wait(lock);
      --idle_;
    }
    // A stop ends the work, queued or not: the day is given up.
    if (queue_.empty() || platform::StopRequested()) return;
    runOne(lock);
  }
}

// Under mu_ (held on entry and on return): takes the next queued file and
// works it.
void Inflater::runOne(std::unique_lock<std::mutex>& lock) {
  File& f = *files_[queue_.front()];
  queue_.pop_front();
  f.queued = false;
  queuedBytes_ -= f.queuedBytes;
  f.queuedBytes = 0;
  if (!workable(f)) return;  // done, or its attempt dropped, since it was queued
  f.busy = true;
  decompressExecute(f, lock);
  f.busy = false;
  if (f.gen != f.workedGen) {
    // A new attempt, or the transfer's failure, came meanwhile.
    if (f.download == File::Download::kFailed) {
      noBytes(f);
    } else {
      restart(f);
      maybeQueue(f);
    }
  }
}

namespace {

// A worker's buffers, reused for every file it takes.
struct Buffers {
  std::unique_ptr<uint8_t[]> in{new uint8_t[kInputSize]};
  std::unique_ptr<uint8_t[]> out{new uint8_t[kOutputSize]};
};

Buffers& buffers() {
  thread_local Buffers own;
  return own;
}

}  // namespace

// Under mu_ on entry and on return, released while reading and inflating.
// Works `f` until its bytes so far are inflated: to its verdict when its
// download is whole, else until more arrives (the file is parked).
void Inflater::decompressExecute(File& f, std::unique_lock<std::mutex>& lock) {
  const int gen = f.gen;
  f.workedGen = gen;
  if (!f.work) {
    if (!freeWork_.empty()) {
      f.work = std::move(freeWork_.back());
      freeWork_.pop_back();
      f.work->Reset();
    } else {
      f.work = std::make_unique<Work>();
    }
  }
  Work& w = *f.work;
  std::string current;
  const platform::FileId id = f.id;
  Buffers& buf = buffers();

  platform::File in;
  MaybeError openErr;
  for (int look = 0; look < 3; ++look) {
    // The file takes its own name once whole: a file that is gone from the
    // name just looked up may stand under the next.
    current = f.current;
    lock.unlock();
    openErr = platform::OpenOwnForReading(current, id, f.name, in);
    lock.lock();
    if (f.gen != gen) return;
    if (!openErr || f.current == current) break;
  }
  if (openErr && f.download != File::Download::kWhole) {
    attemptFaulted(f);
    return;
  }
  if (openErr) {
    report(f, openErr->message.find(" was replaced while the run worked") != std::string::npos
               ? openErr->message
               : "Decompress file " + f.name + " failed: " + openErr->message + "; " + f.name +
                     " is kept");
    noBytes(f);
    return;
  }

  MaybeError fault;        // the gzip data's fault: what came before stays
  MaybeError writeFault;   // the output's: nothing of it goes to the day
  for (;;) {
    const uint64_t available = f.written;
    const bool whole = f.download == File::Download::kWhole;
    if (w.consumed >= available) {
      if (!whole) return;  // parked until more arrives
      fault = w.decoder.Finish();
      break;
    }
    lock.unlock();
    // Inflate what is there, a buffer at a time, unless the run is asked
    // to stop.
    bool stale = false;
    bool stopping = false;
    while (w.consumed < available && !fault && !writeFault && !stale &&
           !(stopping = platform::StopRequested())) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(available - w.consumed, kInputSize));
      const ssize_t n = ::pread(in.fd(), buf.in.get(), want, static_cast<off_t>(w.consumed));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFault = n < 0 ? SystemError("read", current, errno) : SystemError("read", current, EIO);
        break;
      }
      w.consumed += static_cast<uint64_t>(n);
      std::span<const uint8_t> input(buf.in.get(), static_cast<size_t>(n));
      for (;;) {
        std::span<uint8_t> output(buf.out.get(), kOutputSize);
        const MaybeError err = w.decoder.Decode(input, output);
        const size_t produced = kOutputSize - output.size();
        if (produced > 0) {
          const Emit e = emit(f, gen, buf.out.get(), produced);
          if (e == Emit::kStale) {
            stale = true;
            break;
          }
          if (e == Emit::kFailed) {
            writeFault = f.writeErr;
            break;
          }
          w.produced += produced;
        }
        if (err) {
          fault = err;
          break;
        }
        if (!output.empty()) break;  // all of the input taken
      }
    }
    lock.lock();
    if (f.gen != gen || stopping) return;  // parked: a new attempt, or the day given up
    if (fault || writeFault) break;
  }

  if (f.download != File::Download::kWhole) {
    attemptFaulted(f);
    return;
  }
  if (writeFault) {
    report(f, "Decompress file " + f.name + " failed: " + writeFault->message + "; " + f.name + " is kept");
    if (f.replacesRegular) platform::RemoveOwnQuietly(current, id);
    noBytes(f);
    return;
  }
  verdict(f, fault, lock);
}

// Under mu_: the attempt of `f` met a fault while it still arrives. Its
// inflating stops; the attempt's end decides (see the top of this file).
void Inflater::attemptFaulted(File& f) {
  f.faulted = true;
  releaseWork(f);
}

size_t Inflater::StatesHeld() {
  std::lock_guard lock(mu_);
  size_t held = 0;
  for (const auto& f : files_) held += f->work ? 1 : 0;
  return held;
}

// Under mu_: the file's bytes are all inflated, or inflating met a fault in
// its data (`fault`): what came before the fault stays its piece.
void Inflater::verdict(File& f, const MaybeError& fault, std::unique_lock<std::mutex>& lock) {
  const uint64_t produced = f.work->produced;
  if (!fault && f.replacesRegular) {
    // Proved whole: now it may replace the download an earlier run left.
    const std::string current = f.current;
    const platform::FileId id = f.id;
    lock.unlock();
    MaybeError err = platform::RenameOwn(current, id, f.name);
    lock.lock();
    if (err) {
      report(f, "Decompress file " + f.name + " failed: " + err->message + "; " + f.name + " is kept");
      lock.unlock();
      platform::RemoveOwnQuietly(current, id);
      lock.lock();
      noBytes(f);
      return;
    }
    f.current = f.name;
  }
  if (fault) {
    report(f, "Decompress file " + f.name + " failed: " + fault->message + "; " + f.name + " is kept");
    if (f.replacesRegular) {
      // Not gzip, or damaged: it replaces nothing; the earlier file stays.
      const std::string current = f.current;
      const platform::FileId id = f.id;
      lock.unlock();
      platform::RemoveOwnQuietly(current, id);
      lock.lock();
    }
    f.verdict = File::Verdict::kBroken;
  } else {
    f.verdict = File::Verdict::kWhole;
  }
  if (!f.settled) settle(f, produced);
  finish(f);
}

// Writes plain bytes of `f` (worked under generation `gen`) where they
// belong: its place while it has room, its own file beyond.
Inflater::Emit Inflater::emit(File& f, int gen, const uint8_t* data, size_t len) {
  size_t toPlace = 0;
  uint64_t at = 0;
  std::shared_ptr<platform::File> spill;
  {
    std::lock_guard lock(mu_);
    if (f.gen != gen) return Emit::kStale;
    if (phase_) clog::statusLine.AddBytes(len);
    if (!layout_.valid()) return Emit::kDone;  // checked only: the day will not be merged
    if (!f.spill) {
      const uint64_t room = f.settled ? f.size - std::min(f.size, f.reserved)
                                      : std::numeric_limits<uint64_t>::max();
      toPlace = static_cast<size_t>(std::min<uint64_t>(len, room));
      at = f.offset + f.reserved;
      f.reserved += toPlace;
    }
    spill = f.spill;
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  if (toPlace > 0) {
    if (auto err = platform::PwriteAll(layout_.fd(), bytes, toPlace, at, layoutName_)) {
      std::lock_guard lock(mu_);
      f.writeErr = std::move(err);
      return Emit::kFailed;
    }
  }
  if (toPlace == len) return Emit::kDone;
  // Past its place: the rest of the piece goes to a file of its own.
  if (!spill) {
    auto file = std::make_shared<platform::File>();
    if (auto err = platform::CreateAnonymousFile(*file)) {
      std::lock_guard lock(mu_);
      f.writeErr = std::move(err);
      return Emit::kFailed;
    }
    spill = file;
    std::lock_guard lock(mu_);
    f.spill = file;
  }
  if (auto err = platform::WriteAll(spill->fd(), bytes + toPlace, len - toPlace, f.piece)) {
    std::lock_guard lock(mu_);
    f.writeErr = std::move(err);
    return Emit::kFailed;
  }
  std::lock_guard lock(mu_);
  f.spillBytes += len - toPlace;
  return Emit::kDone;
}

void Inflater::Abandon() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  workCv_.notify_all();
  threads.clear();  // joins: each ends at its next buffer
  std::lock_guard lock(mu_);
  for (const auto& f : files_) {
    if (f->download == File::Download::kWhole && f->current != f->name) {
      platform::RemoveOwnQuietly(f->current, f->id);
    }
  }
  if (layout_.valid()) {
    platform::FileId id;
    const bool known = !platform::IdOf(layout_.fd(), layoutName_, id);
    layout_.reset();
    if (known) platform::RemoveOwnQuietly(layoutName_, id);
  }
}

void Inflater::Phase() {
  std::lock_guard lock(mu_);
  // The transfers have ended: whatever is queued is taken up now.
  flush_ = true;
  workCv_.notify_all();
  size_t pieces = 0;
  size_t done = 0;
  for (size_t i : saved_) {
    const File& f = *files_[i];
    if (f.piece.empty()) {
      const std::string line = "Cannot decompress " + f.name +
                               ": its name has no \".\" to cut the compressed suffix from; the file is kept";
      clog::Error(line);
      failures_.push_back({f.name, line});
    } else {
      ++pieces;
      if (f.done) ++done;
    }
  }
  clog::statusLine.SetPhase(clog::Phase::kDecompressing, pieces);
  clog::statusLine.FileDone(done);
  for (size_t i : saved_) {
    if (!files_[i]->piece.empty()) clog::Info("Decompress file " + files_[i]->name + "...");
  }
  for (const std::string& line : reports_) clog::Error(line);
  reports_.clear();
  phase_ = true;
}

DayFiles Inflater::Finish() {
  std::unique_lock lock(mu_);
  // Without a worker thread (none could be started), this thread works.
  while (pending_ > 0 && threads_.empty() && !queue_.empty() && !platform::StopRequested()) {
    runOne(lock);
  }
  flush_ = true;
  workCv_.notify_all();
  // A stop is looked at now and then: a worker that sees it ends without a
  // word to this thread.
  while (pending_ > 0 && !platform::StopRequested()) {
    doneCv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (pending_ > 0) {
    lock.unlock();
    Abandon();
    DayFiles day;
    day.listed = listed_;
    day.interrupted = true;
    std::lock_guard relock(mu_);
    day.failures = std::move(failures_);
    return day;
  }
  stop_ = true;
  lock.unlock();
  workCv_.notify_all();
  threads_.clear();  // joins

  DayFiles day;
  day.listed = listed_;
  day.names = std::move(names_);
  day.firstPiece = firstPiece_;
  day.layoutName = layoutName_;
  day.layoutErr = layoutErr_;
  day.failures = std::move(failures_);
  day.laidOut = layout_.valid();
  for (size_t i : order_) {
    File& f = *files_[i];
    const bool hasBytes = f.verdict == File::Verdict::kWhole || f.verdict == File::Verdict::kBroken;
    const uint64_t bytes = hasBytes ? f.reserved + f.spillBytes : 0;
    if (f.spill || bytes != f.size) day.laidOut = false;
    if (!hasBytes) continue;
    Piece p;
    p.name = f.piece;
    p.source = f.current;
    p.sourceId = f.id;
    p.whole = f.verdict == File::Verdict::kWhole;
    p.offset = f.offset;
    p.size = f.size;
    p.regionBytes = f.reserved;
    p.spill = f.spill;
    p.spillBytes = f.spillBytes;
    day.pieces.push_back(std::move(p));
  }
  day.length = cursor_;
  day.layout = std::move(layout_);
  return day;
}

}  // namespace cdnlog::cdnmanagement
