// Why the day is laid out before anything is inflated: the day file is the
// concatenation of the pieces in name order, and writing every piece to a
// file of its own and then copying them all into the day file writes the day
// twice, the second time on one core with the other idle (on these machines
// that copy was 40 % of a run). The downloads' bytes streamed past a
// GzipSizeScanner, which read the plain size off the gzip trailers; so each
// piece gets its place in the day's temporary file now, and each
// decompression writes straight there. A piece whose bytes do not fill its
// place exactly (a wrong guess, a fault, a piece cut short) goes to its own
// file instead, and then the day is merged piece by piece, as it would have
// been without the layout: the files, the bytes and the lines of a run are
// the same either way.
#include "cdnmanagement/inflate.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "clog/clog.h"
#include "clog/status_line.h"

namespace cdnlog::cdnmanagement {

namespace {

// Where a piece's plain bytes go: into its region of the day's temporary
// file while they fit, into the piece's own file from the first byte that
// does not (those already in the region are moved there first). The piece's
// own file is created only then, or at once where there is no region: a day
// laid out whole creates none.
class PieceOutput : public platform::GzipOutput {
 public:
  PieceOutput(const Region* region, const std::string& pieceName)
      : region_(region), pieceName_(pieceName) {}

  // Creates the piece's own file now where there is no region to write to.
  MaybeError Start() { return region_ ? std::nullopt : createPiece(); }

  MaybeError Write(const std::uint8_t* data, std::size_t len) override {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (region_ && len <= region_->size - written_ &&
        !platform::PwriteAll(region_->fd, bytes, len, region_->offset + written_, region_->file)) {
      written_ += len;
      clog::statusLine.AddBytes(len);
      return std::nullopt;
    }
    if (auto err = Spill()) return err;
    clog::statusLine.AddBytes(len);
    return platform::WriteAll(piece_.fd(), bytes, len, pieceName_);
  }

  // Creates the piece's own file, if it is not there yet, and moves the
  // bytes written into the region to it; every later byte goes there too.
  MaybeError Spill() {
    if (!region_) return piece_.valid() ? std::nullopt : createPiece();
    const Region* region = std::exchange(region_, nullptr);
    if (auto err = createPiece()) return err;
    return platform::CopyRange(region->fd, region->offset, written_, region->file, piece_.fd(),
                               pieceName_);
  }

  // Closes the piece's own file, if there is one.
  MaybeError Close() { return piece_.valid() ? piece_.Close(pieceName_) : std::nullopt; }

  bool filledRegion() const { return region_ && written_ == region_->size; }
  bool created() const { return created_; }

 private:
  MaybeError createPiece() {
    if (auto err = platform::CreateFile(pieceName_, piece_)) return err;
    created_ = true;
    return std::nullopt;
  }

  const Region* region_;
  const std::string& pieceName_;
  platform::File piece_;
  bool created_ = false;
  uint64_t written_ = 0;  // bytes in the region
};

// Gives every piece its place in the day's temporary file, in name order,
// sized as its gzip trailer announces, so that decompression can write the
// day file directly. False (nothing laid out) where a size is unknown, or
// where the merge will not take place under that name anyway.
bool layOut(const std::vector<std::string>& newNames, const std::vector<std::string>& nameList,
            const PlainSizes& plainSizes, const std::set<std::string>& otherDays, DayFiles& day,
            std::vector<Region>& regions) {
  std::vector<size_t> order;
  for (size_t i = 0; i < newNames.size(); ++i) {
    if (!newNames[i].empty()) order.push_back(i);
  }
  if (order.empty()) return false;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return newNames[a] < newNames[b]; });

  std::string destName;
  if (dayFileName(newNames[order.front()], day.names, destName) || otherDays.count(destName)) {
    return false;  // the merge says why
  }
  std::vector<uint64_t> sizes;
  for (size_t i : order) {
    const auto size = plainSizes.find(nameList[i]);
    if (size == plainSizes.end() || !size->second) return false;
    sizes.push_back(*size->second);
  }
  // Readable: a piece that outgrows its place takes its bytes back from it.
  // Only the run's user may read it until it is the day file.
  const std::string tempName = mergeTempName(destName);
  if (platform::CreateFile(tempName, day.temp, /*readable=*/true, 0600)) return false;

  uint64_t offset = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    regions[order[k]] = {day.temp.fd(), offset, sizes[k], tempName};
    offset += sizes[k];
  }
  return true;
}

// Logs a file's [ERROR] line; returns its message, which the run report
// repeats.
std::string fileFailed(std::string message) {
  clog::Error(message);
  return message;
}

std::string decompressFailed(const std::string& name, const Error& err) {
  return fileFailed("Decompress file " + name + " failed: " + err.message + "; " + name + " is kept");
}

}  // namespace

Decompressed decompressExecute(const std::string& name, const std::string& newName,
                               const Region* region, platform::GzipReader& reader) {
  Decompressed result;
  PieceOutput output(region, newName);
  // A failure leaves the piece's own file (empty, or with what came before
  // the fault) beside the compressed one, which stays.
  const auto failed = [&](const Error& err) {
    (void)output.Spill();
    (void)output.Close();
    result.created = output.created();
    result.failure = decompressFailed(name, err);
    return result;
  };
  if (auto err = output.Start()) return failed(*err);
  platform::File in;
  if (auto err = platform::OpenForReading(name, in)) return failed(*err);
  reader.Reset(in.fd());
  if (auto err = reader.ReadHeader()) return failed(*err);

  MaybeError err = reader.CopyTo(output);
  const bool inDayFile = !err && output.filledRegion();
  // Anything but a region filled exactly (fewer bytes than announced, a
  // fault) leaves the piece's bytes in its own file, as if no region had
  // been given; after a fault, as far as that can be done.
  if (!inDayFile && !err) err = output.Spill();
  if (!err) err = output.Close();
  if (err) return failed(*err);
  // Whole: every member read and verified, the output closed without error.
  // The compressed file stays until the day file holds these bytes.
  result.whole = true;
  result.inDayFile = inDayFile;
  result.created = output.created();
  return result;
}

DayFiles inflateFiles(const Fetched& fetched, DayPlan plan, const std::set<std::string>& otherDays) {
  const std::vector<std::string>& nameList = fetched.nameList;

  // What each saved file decompresses to. A name without "." has nothing to
  // cut to name its output, so it is reported and kept as it is.
  std::vector<std::string> newNames(nameList.size());
  std::vector<size_t> queue;  // indexes into nameList, in list order
  std::vector<FileFailure> failures;
  for (size_t i = 0; i < nameList.size(); ++i) {
    if (nameList[i].find('.') == std::string::npos) {
      failures.push_back({nameList[i], fileFailed("Cannot decompress " + nameList[i] +
                                                  ": its name has no \".\" to cut the compressed "
                                                  "suffix from; the file is kept")});
      continue;
    }
    newNames[i] = decompressedName(nameList[i]);
    queue.push_back(i);
  }

  DayFiles day;
  day.listed = plan.listed;
  day.names = std::move(plan.names);
  std::vector<Region> regions(nameList.size());
  const bool laidOut = layOut(newNames, nameList, fetched.plainSizes, otherDays, day, regions);

  // Every file is queued before the first is inflated.
  clog::statusLine.SetPhase(clog::Phase::kDecompressing, queue.size());
  for (size_t i : queue) clog::Info("Decompress file " + nameList[i] + "...");

  // The pool: each worker takes the next file of the queue until none is
  // left, with a reader of its own; each writes only its files' slots of
  // `results`. The calling thread is one of the workers. Should the system
  // refuse a thread, fewer workers do the same work.
  std::vector<Decompressed> results(nameList.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    platform::GzipReader reader(-1, platform::GzipReader::kDefaultInputSize,
                                platform::GzipReader::kDefaultOutputSize);
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < queue.size();) {
      const size_t i = queue[k];
      const Region* region = laidOut && !newNames[i].empty() ? &regions[i] : nullptr;
      results[i] = decompressExecute(nameList[i], newNames[i], region, reader);
      clog::statusLine.FileDone();
    }
  };
  if (!queue.empty()) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min(cores, queue.size());
    std::vector<std::jthread> helpers;  // joined on the way out, however it is left
    for (size_t w = 1; w < workers; ++w) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }

  for (size_t i : queue) {
    if (!results[i].failure.empty()) failures.push_back({nameList[i], std::move(results[i].failure)});
    // An empty name (from ".gz") can never be created; there is no piece.
    if (newNames[i].empty()) continue;
    day.pieces.push_back({std::move(newNames[i]), results[i].whole, results[i].inDayFile,
                          regions[i].offset, regions[i].size, nameList[i], results[i].created});
  }
  day.failures = std::move(failures);
  return day;
}

}  // namespace cdnlog::cdnmanagement
