// A day's files, and how the day file is written once.
//
// The day file is the concatenation of the decompressed pieces in name order.
// Writing every piece to a file of its own and then copying them all into
// the day file writes the day twice, the second time on one core with the
// other idle: on these machines that copy was 40 % of a run. So the day file
// is laid out before anything is inflated: each download's bytes stream past
// a GzipSizeScanner, which reads the plain size off the gzip trailers, and
// each piece gets its place, in name order, in the day's temporary file. Each
// decompression then writes straight there, and the merge only renames the
// temporary file. A piece whose bytes do not fill its place exactly (a wrong
// guess, a fault, a piece cut short) goes to its own file instead, and then
// the day is merged piece by piece, as it would have been without the
// layout: the files, the bytes and the lines of a run are the same either way.
//
// Nothing is lost on the way. A download is the durable copy of its content
// until the day file that holds it is in place: it is written under a hidden
// name and takes its own only once whole (an earlier file of that name stays
// as it was when the body does not come whole, or comes with an error
// status), and it is removed only after the rename that puts the day file in
// place. So the temporary file never holds the only copy of anything: a day
// that ends without a new day file removes it, and a rerun removes one that
// a killed run left, before it needs the disk space.
//
// Where the outcome of each listed file is decided: planDay (skipped),
// downloadExecute (not saved), the decompression phase (no piece, or one not
// whole) and mergeFiles (a piece not copied, or no day file put in place);
// mergeFiles counts what reached the day file in its MergeOutcome.
#include "cdnmanagement/logmanagement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "clog/clog.h"
#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/gzip_size.h"
#include "platform/http.h"
#include "platform/http_status.h"

namespace cdnlog::cdnmanagement {

namespace {

// Runs each task on a thread of its own and joins them in order. Should the
// system refuse another thread, the task runs on the calling thread instead:
// slower, but no file is dropped.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Start(std::function<void()> task) {
    try {
      threads_.emplace_back(task);
    } catch (const std::system_error&) {
      task();
    }
  }
  void JoinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// Streams a download's body into a hidden temporary file beside its own
// name, created when a 2xx reply's head arrives, so that a GET that never got
// such a reply writes nothing, and an earlier file of the name stays as it
// is until a whole body replaces it. A new attempt of the GET starts afresh.
class FileSink : public platform::HttpBodySink {
 public:
  explicit FileSink(const std::string& name) : temp_(downloadTempName(name)) {}
  ~FileSink() override { discard(); }

  MaybeError OnReply(int status) override {
    discard();
    status_ = status;
    if (!platform::IsSuccessStatus(status)) return Error("HTTP status " + std::to_string(status));
    if (auto err = platform::CreateFile(temp_, file_)) {
      createErr_ = err;
      return err;
    }
    created_ = true;
    return std::nullopt;
  }
  MaybeError OnData(const char* data, size_t size) override {
    scanner_.Feed(data, size);
    return platform::WriteAll(file_.fd(), data, size, temp_);
  }

  // The final reply's status, once its head arrived (0 before).
  int status() const { return status_; }
  // Why the temporary file could not be created, if it could not.
  const MaybeError& createError() const { return createErr_; }
  // The temporary file exists and holds the body so far.
  bool hasFile() const { return created_; }
  // What the saved file will decompress to, as far as its bytes tell.
  std::optional<uint64_t> plainSize() const { return scanner_.Guess(); }

  MaybeError Close() { return file_.Close(temp_); }
  // Gives the body the name `name` (or, failing that, removes it);
  // afterwards the sink holds no file.
  MaybeError MoveTo(const std::string& name) {
    file_.reset();
    created_ = false;
    MaybeError err = platform::Rename(temp_, name);
    if (err) platform::RemoveQuietly(temp_);
    return err;
  }
  // Removes the body written so far, if any.
  void discard() {
    file_.reset();
    if (created_) platform::RemoveQuietly(temp_);
    created_ = false;
    createErr_.reset();
    scanner_ = platform::GzipSizeScanner();
  }

 private:
  const std::string temp_;
  platform::File file_;
  platform::GzipSizeScanner scanner_;
  int status_ = 0;
  bool created_ = false;
  MaybeError createErr_;
};

// Where a piece's plain bytes go: into its region of the day's temporary
// file while they fit, into the piece's own file from the first byte that
// does not (those already in the region are moved there first).
class PieceOutput : public platform::GzipOutput {
 public:
  PieceOutput(const Region* region, int pieceFd, const std::string& pieceName)
      : region_(region), pieceFd_(pieceFd), pieceName_(pieceName) {}

  MaybeError Write(const std::uint8_t* data, std::size_t len) override {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (region_ && len <= region_->size - written_ &&
        !platform::PwriteAll(region_->fd, bytes, len, region_->offset + written_, region_->file)) {
      written_ += len;
      return std::nullopt;
    }
    if (auto err = Spill()) return err;
    return platform::WriteAll(pieceFd_, bytes, len, pieceName_);
  }

  // Moves the bytes written into the region to the piece's own file; every
  // later byte goes there too.
  MaybeError Spill() {
    if (!region_) return std::nullopt;
    const Region* region = std::exchange(region_, nullptr);
    return platform::CopyRange(region->fd, region->offset, written_, region->file, pieceFd_,
                               pieceName_);
  }

  bool filledRegion() const { return region_ && written_ == region_->size; }

 private:
  const Region* region_;
  int pieceFd_;
  const std::string& pieceName_;
  uint64_t written_ = 0;  // bytes in the region
};

}  // namespace

std::string localFileName(const std::string& logName) {
  const size_t slash = logName.rfind('/');
  return slash == std::string::npos ? logName : logName.substr(slash + 1);
}

std::string decompressedName(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string mergedName(const std::string& firstPiece, bool& ok) {
  std::vector<std::string> sp;
  size_t start = 0;
  while (true) {
    const size_t us = firstPiece.find('_', start);
    sp.push_back(firstPiece.substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  ok = sp.size() >= 2;
  if (!ok) return std::string();
  std::string dest;
  for (size_t i = 0; i + 2 < sp.size(); ++i) {
    if (i > 0) dest += '_';
    dest += sp[i];
  }
  return dest;
}

std::string mergeTempName(const std::string& destName) { return "." + destName + ".part"; }

std::string downloadTempName(const std::string& name) { return "." + name + ".part"; }

namespace {

// The piece a downloaded name gives, if any: none for a name without "."
// (not decompressed) or for one that would decompress to "" (never created).
std::optional<std::string> pieceOf(const std::string& name) {
  if (name.find('.') == std::string::npos) return std::nullopt;
  std::string piece = decompressedName(name);
  if (piece.empty()) return std::nullopt;
  return piece;
}

// The first of an item's names, its download and then its piece, that is in
// `names`; null when neither is.
const std::string* firstIn(const std::set<std::string>& names, const std::string& name,
                           const std::optional<std::string>& piece) {
  if (names.count(name)) return &name;
  if (piece && names.count(*piece)) return &*piece;
  return nullptr;
}

// The day file's name for the first piece in name order, or why there is none.
MaybeError dayFileName(const std::string& firstPiece, const std::set<std::string>& names,
                       std::string& destName) {
  bool ok = false;
  destName = mergedName(firstPiece, ok);
  if (!ok) {
    return Error("Cannot merge: " + firstPiece +
                 " has no \"_\" to derive the day file's name from; the pieces are kept");
  }
  if (destName.empty()) {
    return Error("Cannot merge: " + firstPiece +
                 " has a single \"_\", which leaves the day file no name; the pieces are kept");
  }
  // The plan kept the day's files off this name, but the first piece that
  // names the day may differ from the planned one when downloads failed.
  // (Their names are never hidden, as the temporary file's is.)
  if (names.count(destName)) {
    return Error("Cannot merge into " + destName + ": a file of this day also writes " + destName +
                 "; the pieces are kept");
  }
  return std::nullopt;
}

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

}  // namespace

DayPlan planDay(const std::vector<LogItem>& itemSet, const std::set<std::string>& otherDays) {
  DayPlan plan;
  std::set<std::string> downloads;
  for (const LogItem& item : itemSet) {
    const std::string path = "http://" + item.LogPath;
    // URLs in messages go without their query: a signed one is a credential.
    const std::string url = platform::UrlForMessage(path);
    if (item.LogName.find('\0') != std::string::npos) {
      plan.skipped.push_back("Skipped download of " + url + ": its name holds a NUL byte");
      continue;
    }
    if (clog::HasControlCharacter(item.LogName)) {
      plan.skipped.push_back("Skipped download of " + url + ": its name holds a control character");
      continue;
    }
    const std::string name = localFileName(item.LogName);
    if (name.empty()) {
      plan.skipped.push_back("Skipped download of " + url + ": its name ends in \"/\", which leaves no file name");
      continue;
    }
    if (name[0] == '.') {
      plan.skipped.push_back("Skipped download of " + url + ": " + name +
                             " is a hidden name, which only the tool's own temporary files take");
      continue;
    }
    if (downloads.count(name)) {
      plan.skipped.push_back("Skipped download of " + url +
                             ": another file of this day is also saved as " + name);
      continue;
    }
    const std::optional<std::string> piece = pieceOf(name);
    if (const std::string* taken = firstIn(otherDays, name, piece)) {
      plan.skipped.push_back("Skipped download of " + url + ": " + *taken +
                             " is the day file of another day of this run");
      continue;
    }
    if (const std::string* taken = firstIn(plan.names, name, piece)) {
      plan.skipped.push_back("Skipped download of " + url + ": another file of this day also writes " +
                             *taken);
      continue;
    }
    downloads.insert(name);
    plan.names.insert(name);
    if (piece) plan.names.insert(*piece);
    plan.fetches.push_back({path, name});
  }

  // The day file takes its name from the first piece in name order: an item
  // that would write that name is left out. The first piece never does (the
  // day file's name is a shorter prefix of it), so leaving them out does not
  // rename the day. The merge's temporary file is hidden, a name no item
  // takes.
  std::optional<std::string> first;
  for (const auto& f : plan.fetches) {
    const auto piece = pieceOf(f.name);
    if (piece && (!first || *piece < *first)) first = piece;
  }
  bool ok = false;
  const std::string dest = first ? mergedName(*first, ok) : std::string();
  if (!ok || dest.empty()) return plan;
  plan.dayFile = dest;
  const std::set<std::string> reserved = {dest};
  std::erase_if(plan.fetches, [&](const DayPlan::Fetch& f) {
    const auto piece = pieceOf(f.name);
    const std::string* hit = firstIn(reserved, f.name, piece);
    if (!hit) return false;
    plan.skipped.push_back("Skipped download of " + platform::UrlForMessage(f.path) + ": " + *hit +
                           " is reserved for this day's merged file");
    plan.names.erase(f.name);
    if (piece) plan.names.erase(*piece);
    return true;
  });
  return plan;
}

LogManager::Readers::Lease LogManager::Readers::Acquire() {
  std::unique_ptr<platform::GzipReader> reader;
  {
    std::unique_lock<std::mutex> l(mu_);
    freed_.wait(l, [this] { return free_ > 0; });
    --free_;
    if (!idle_.empty()) {
      reader = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!reader) {
    reader = std::make_unique<platform::GzipReader>(-1, platform::GzipReader::kDefaultInputSize,
                                                    platform::GzipReader::kDefaultOutputSize);
  }
  return Lease(*this, std::move(reader));
}

void LogManager::Readers::release(std::unique_ptr<platform::GzipReader> reader) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++free_;
    idle_.push_back(std::move(reader));
  }
  freed_.notify_one();
}

LogManager::LogManager()
    : inflating(static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))), req(cloud::api::NewDescribeCdnDomainLogsRequest("", 0, "", "")) {}

std::unique_ptr<LogManager> NewLogManager() { return std::make_unique<LogManager>(); }

void LogManager::SetDomain(const std::string& domain, int32_t port) { req->SetDomain(domain, port); }

void LogManager::SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret) {
  req->SetAppInfo(accessKeyId, accessKeySecret);
}

std::set<std::string> LogManager::otherDaysFiles() const {
  std::set<std::string> files;
  for (const auto& [file, day] : dayFilesWritten_) {
    if (day != currentDay_) files.insert(file);
  }
  return files;
}

MaybeError LogManager::DownloadLogOneDay(const std::string& domainName, const std::string& logDay) {
  currentDay_ = logDay;
  // Ask the service for the day's file list.
  req->SetLogParams(domainName, logDay);
  cloud::response::Reply reply = req->GetResponse();
  if (reply.err) return reply.err;

  // An error reply ends the run: every later day would meet it too.
  if (const auto* e = std::get_if<cloud::response::ErrorResponse>(&reply.record)) {
    clog::Error(e->Code + ": " + e->Message);
    std::_Exit(1);
  }

  const auto& itemSet = std::get<cloud::response::DescribeCdnDomainLogsResponse>(reply.record)
                            .DomainLogModel.DomainLogDetails.DomainLogDetail;
  if (itemSet.empty()) {
    clog::Info("NO file need to download");
    return std::nullopt;
  }

  // Download and decompress every file, then merge the pieces. What the day
  // lacks is logged file by file; the outcome sums it up.
  const MergeOutcome outcome = mergeFiles(downloadAndDecompressFiles(itemSet));
  (void)outcome;
  return std::nullopt;
}

DayFiles LogManager::downloadAndDecompressFiles(const std::vector<LogItem>& itemSet) {
  // Every name the day will write is settled before any download starts.
  const std::set<std::string> otherDays = otherDaysFiles();
  DayPlan plan = planDay(itemSet, otherDays);
  for (const std::string& message : plan.skipped) clog::Error(message);

  // A run killed on the way may have left its temporary files. They never
  // hold the only copy of anything, and a half-written day (sparse, perhaps
  // terabytes long) must not take the disk space this run needs.
  if (!plan.dayFile.empty()) platform::RemoveQuietly(mergeTempName(plan.dayFile));
  for (const DayPlan::Fetch& f : plan.fetches) platform::RemoveQuietly(downloadTempName(f.name));

  // Download phase: one task per item, all started before any is awaited.
  std::vector<std::string> nameList;
  PlainSizes plainSizes;
  {
    TaskGroup downloads;
    for (const DayPlan::Fetch& f : plan.fetches) {
      downloads.Start([this, &f, &nameList, &plainSizes] {
        downloadExecute(f.path, f.name, nameList, &plainSizes);
      });
    }
    downloads.JoinAll();
  }

  // What each saved file decompresses to. A name without "." has nothing to
  // cut to name its output, so it is reported and kept as it is.
  std::vector<std::string> newNames(nameList.size());
  std::vector<bool> decompress(nameList.size(), false);
  for (size_t i = 0; i < nameList.size(); ++i) {
    if (nameList[i].find('.') == std::string::npos) {
      clog::Error("Cannot decompress " + nameList[i] +
                  ": its name has no \".\" to cut the compressed suffix from; the file is kept");
      continue;
    }
    newNames[i] = decompressedName(nameList[i]);
    decompress[i] = true;
  }

  DayFiles day;
  day.listed = itemSet.size();
  day.names = std::move(plan.names);
  std::vector<Region> regions(nameList.size());
  const bool laidOut = layOut(newNames, nameList, plainSizes, otherDays, day, regions);

  // Decompression phase: one task per saved file, each writing only its own
  // slot of `results`.
  std::vector<Decompressed> results(nameList.size());
  {
    TaskGroup decompressions;
    for (size_t i = 0; i < nameList.size(); ++i) {
      if (!decompress[i]) continue;
      const Region* region = laidOut && !newNames[i].empty() ? &regions[i] : nullptr;
      decompressions.Start([this, &nameList, &newNames, &results, region, i] {
        results[i] = decompressExecute(nameList[i], newNames[i], region);
      });
    }
    decompressions.JoinAll();
  }

  for (size_t i = 0; i < nameList.size(); ++i) {
    // An empty name (from ".gz") can never be created; there is no piece.
    if (!decompress[i] || newNames[i].empty()) continue;
    day.pieces.push_back({std::move(newNames[i]), results[i].whole, results[i].inDayFile,
                          regions[i].offset, regions[i].size, nameList[i], results[i].created});
  }
  return day;
}

void LogManager::downloadExecute(const std::string& path, const std::string& name,
                                 std::vector<std::string>& nameList, PlainSizes* plainSizes) {
  clog::Info("Downloading file " + name + "...");

  FileSink sink(name);
  const platform::HttpResult result = platform::HttpGet(path, sink);
  const std::string url = platform::UrlForMessage(path);

  // A body began: whole, it takes the name (replacing an earlier file); cut
  // short, it is kept there only where it replaces no earlier regular file,
  // which may be a whole download of a run before.
  if (sink.hasFile()) {
    const MaybeError closeErr = sink.Close();
    const MaybeError broken = result.ok() ? closeErr : result.err;
    if (!broken) {
      if (auto err = sink.MoveTo(name)) {
        clog::Error("Download of " + name + " from " + url + " failed: " + err->message +
                    "; nothing is written under " + name);
        return;
      }
      std::lock_guard<std::mutex> guard(lock);
      nameList.push_back(name);
      if (plainSizes) (*plainSizes)[name] = sink.plainSize();
      return;
    }
    const auto earlier = platform::StatEntry(name);
    if ((earlier && earlier->regular) || sink.MoveTo(name)) {
      clog::Error("Download of " + name + " from " + url + " broke off: " + broken->message + "; " +
                  name + " is left as it was, and nothing is decompressed");
      return;
    }
    clog::Error("Download of " + name + " from " + url + " broke off: " + broken->message +
                "; the partial file is kept and not decompressed");
    return;
  }
  // No body was written: an error status (after redirects), a file that
  // could not be created, a reply refused before its body, or no reply at
  // all. Whatever stands under the name stays as it was.
  if (sink.status() != 0 && !platform::IsSuccessStatus(sink.status())) {
    clog::Error("Download of " + name + " from " + url + " failed: the server answered " +
                platform::HttpStatusText(sink.status()) + "; nothing is written under " + name);
    return;
  }
  const MaybeError& why = sink.createError() ? sink.createError() : result.err;
  if (result.stage != platform::HttpResult::Stage::kSendFailed && why) {
    clog::Error("Download of " + name + " from " + url + " failed: " + why->message +
                "; nothing is written under " + name);
    return;
  }
  clog::Error("Occured error when download " + name + " from " + url);
}

namespace {

void decompressFailed(const std::string& name, const Error& err) {
  clog::Error("Decompress file " + name + " failed: " + err.message + "; " + name + " is kept");
}

}  // namespace

Decompressed LogManager::decompressExecute(const std::string& name, const std::string& newName,
                                           const Region* region) {
  clog::Info("Decompress file " + name + "...");
  // A reader, once one is free; it goes back however this ends.
  const Readers::Lease lease = inflating.Acquire();

  Decompressed result;
  platform::File out;
  if (auto err = platform::CreateFile(newName, out)) {
    decompressFailed(name, *err);
    return result;
  }
  result.created = true;
  platform::File in;
  if (auto err = platform::OpenForReading(name, in)) {
    decompressFailed(name, *err);
    return result;
  }
  platform::GzipReader& reader = *lease;
  reader.Reset(in.fd());
  if (auto err = reader.ReadHeader()) {
    decompressFailed(name, *err);
    return result;
  }

  PieceOutput output(region, out.fd(), newName);
  MaybeError err = reader.CopyTo(output);
  const bool inDayFile = !err && output.filledRegion();
  // Anything but a region filled exactly (fewer bytes than announced, a
  // fault) leaves the piece's bytes in its own file, as if no region had
  // been given; after a fault, as far as that can be done.
  if (!inDayFile) {
    const MaybeError spillErr = output.Spill();
    if (!err) err = spillErr;
  }
  if (!err) err = out.Close(newName);
  if (err) {
    decompressFailed(name, *err);
    return result;
  }
  // Whole: every member read and verified, the output closed without error.
  // The compressed file stays until the day file holds these bytes.
  result.whole = true;
  result.inDayFile = inDayFile;
  return result;
}

MergeOutcome LogManager::mergeFiles(DayFiles day) {
  MergeOutcome outcome;
  outcome.listed = day.listed;
  std::vector<Piece>& pieces = day.pieces;
  if (pieces.empty()) return outcome;
  clog::Info("merging files...");
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.name < b.name; });

  std::string destName;
  if (auto why = dayFileName(pieces.front().name, day.names, destName)) {
    clog::Error(*why);
    return outcome;
  }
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
    clog::Error(err.message + "; nothing is written under " + destName +
                ", and the downloaded files are kept");
    return noDayFile();
  };
  const auto it = dayFilesWritten_.find(destName);
  if (it != dayFilesWritten_.end() && it->second != currentDay_) {
    clog::Error("Cannot merge into " + destName +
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
    // file already, and the pieces' own files are empty.
    temp = std::move(day.temp);
    for (const Piece& piece : pieces) {
      reached.push_back(&piece);
      platform::RemoveQuietly(piece.name);
    }
  } else {
    // Piece by piece, into a fresh temporary file. Pieces that did fill
    // their place in a laid-out one are read from there, through its
    // descriptor: creating the new file takes its name, and its space is
    // freed once it is closed.
    const platform::File laidOut = std::move(day.temp);
    if (auto err = platform::CreateFile(tempName, temp, false, 0600)) return notWritten(*err);
    uint64_t length = 0;
    for (const Piece& piece : pieces) {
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
        clog::Error("Merge of " + piece.name + " into " + destName + " broke off: " + err->message +
                    "; " + (piece.inDayFile ? piece.source : piece.name) + " is kept");
        if (auto cut = platform::TruncateTo(temp.fd(), length, tempName)) return notWritten(*cut);
        continue;
      }
      const off_t end = ::lseek(temp.fd(), 0, SEEK_CUR);
      if (end < 0) return notWritten(SystemError("seek", tempName, errno));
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
      clog::Error("Kept " + destName + " as it was: " + std::to_string(day.listed - reached.size()) +
                  " of the " + std::to_string(day.listed) +
                  " files this day lists did not reach the new day file whole; the downloaded "
                  "files are kept beside it");
      return noDayFile();
    }
    if (length < old->size) {
      clog::Error("Kept " + destName + " as it was: the new day file is shorter (" +
                  std::to_string(length) + " bytes, against " + std::to_string(old->size) +
                  "); the downloaded files are kept beside it");
      return noDayFile();
    }
  }

  // Never more readers than the file it replaces had.
  if (auto err = platform::MatchAccess(temp.fd(), tempName, old)) return notWritten(*err);
  if (auto err = temp.Close(tempName)) return notWritten(*err);
  if (auto err = platform::Rename(tempName, destName)) return notWritten(*err);
  dayFilesWritten_[destName] = currentDay_;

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
