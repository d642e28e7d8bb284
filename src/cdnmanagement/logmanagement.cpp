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

// Streams a download's body into its local file, created when the reply's
// head arrives, so that a GET that never got a reply creates nothing.
class FileSink : public platform::HttpBodySink {
 public:
  explicit FileSink(const std::string& name) : name_(name) {}

  MaybeError OnReply(int) override {
    if (auto err = platform::CreateFile(name_, file_)) {
      createFailed_ = true;
      return err;
    }
    return std::nullopt;
  }
  MaybeError OnData(const char* data, size_t size) override {
    scanner_.Feed(data, size);
    return platform::WriteAll(file_.fd(), data, size, name_);
  }
  // What the saved file will decompress to, as far as its bytes tell.
  std::optional<uint64_t> plainSize() const { return scanner_.Guess(); }

  bool createFailed() const { return createFailed_; }
  MaybeError Close() { return file_.Close(name_); }

 private:
  const std::string& name_;
  platform::File file_;
  platform::GzipSizeScanner scanner_;
  bool createFailed_ = false;
};

// Where a piece's plain bytes go: into its region of the day's temporary
// file while they fit, into the piece's own file from the first byte that
// does not (those already in the region are moved there first).
class PieceOutput : public platform::GzipOutput {
 public:
  PieceOutput(const Region* region, int pieceFd) : region_(region), pieceFd_(pieceFd) {}

  MaybeError Write(const std::uint8_t* data, std::size_t len) override {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (region_ && len <= region_->size - written_ &&
        !platform::PwriteAll(region_->fd, bytes, len, region_->offset + written_, "")) {
      written_ += len;
      return std::nullopt;
    }
    if (auto err = Spill()) return err;
    return platform::WriteAll(pieceFd_, bytes, len, "");
  }

  // Moves the bytes written into the region to the piece's own file; every
  // later byte goes there too.
  MaybeError Spill() {
    if (!region_) return std::nullopt;
    const Region region = *std::exchange(region_, nullptr);
    return platform::CopyRange(region.fd, region.offset, written_, "", pieceFd_, "");
  }

  bool filledRegion() const { return region_ && written_ == region_->size; }

 private:
  const Region* region_;
  int pieceFd_;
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
  if (destName.empty()) return platform::PathError("open", destName, ENOENT);
  // The plan kept the day's files off these names, but the first piece that
  // names the day may differ from the planned one when downloads failed.
  for (const std::string& taken : {destName, mergeTempName(destName)}) {
    if (names.count(taken)) {
      return Error("Cannot merge into " + destName + ": a file of this day also writes " + taken +
                   "; the pieces are kept");
    }
  }
  return std::nullopt;
}

// Gives every piece its place in the day's temporary file, in name order,
// sized as its gzip trailer announces, so that decompression can write the
// day file directly. False (nothing laid out) where a size is unknown, or
// where the merge will not take place under that name anyway.
bool layOut(const std::vector<std::string>& newNames, const std::vector<std::string>& nameList,
            const PlainSizes& plainSizes, DayFiles& day, std::vector<Region>& regions) {
  std::vector<size_t> order;
  for (size_t i = 0; i < newNames.size(); ++i) {
    if (!newNames[i].empty()) order.push_back(i);
  }
  if (order.empty()) return false;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return newNames[a] < newNames[b]; });

  std::string destName;
  if (dayFileName(newNames[order.front()], day.names, destName)) return false;  // the merge says why
  std::vector<uint64_t> sizes;
  for (size_t i : order) {
    const auto size = plainSizes.find(nameList[i]);
    if (size == plainSizes.end() || !size->second) return false;
    sizes.push_back(*size->second);
  }
  // Readable: a piece that outgrows its place takes its bytes back from it.
  if (platform::CreateFile(mergeTempName(destName), day.temp, /*readable=*/true)) return false;

  uint64_t offset = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    regions[order[k]] = {day.temp.fd(), offset, sizes[k]};
    offset += sizes[k];
  }
  return true;
}

}  // namespace

DayPlan planDay(const std::vector<LogItem>& itemSet) {
  DayPlan plan;
  std::set<std::string> downloads;
  for (const LogItem& item : itemSet) {
    const std::string path = "http://" + item.LogPath;
    if (item.LogName.find('\0') != std::string::npos) {
      plan.skipped.push_back("Skipped download of " + path + ": its name holds a NUL byte");
      continue;
    }
    const std::string name = localFileName(item.LogName);
    if (downloads.count(name)) {
      plan.skipped.push_back("Skipped download of " + path +
                             ": another file of this day is also saved as " + name);
      continue;
    }
    const std::optional<std::string> piece = pieceOf(name);
    if (const std::string* taken = firstIn(plan.names, name, piece)) {
      plan.skipped.push_back("Skipped download of " + path + ": another file of this day also writes " +
                             *taken);
      continue;
    }
    downloads.insert(name);
    plan.names.insert(name);
    if (piece) plan.names.insert(*piece);
    plan.fetches.push_back({path, name});
  }

  // The day file takes its name from the first piece in name order, and the
  // merge writes a temporary file beside it: an item that would write either
  // name is left out. The first piece is never among them (the day file's
  // name is a shorter prefix of it, and the temporary one starts with "."
  // followed by that prefix), so leaving them out does not rename the day.
  std::optional<std::string> first;
  for (const auto& f : plan.fetches) {
    const auto piece = pieceOf(f.name);
    if (piece && (!first || *piece < *first)) first = piece;
  }
  bool ok = false;
  const std::string dest = first ? mergedName(*first, ok) : std::string();
  if (!ok || dest.empty()) return plan;
  const std::set<std::string> reserved = {dest, mergeTempName(dest)};
  std::erase_if(plan.fetches, [&](const DayPlan::Fetch& f) {
    const auto piece = pieceOf(f.name);
    const std::string* hit = firstIn(reserved, f.name, piece);
    if (!hit) return false;
    plan.skipped.push_back("Skipped download of " + f.path + ": " + *hit +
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

MaybeError LogManager::DownloadLogOneDay(const std::string& domainName, const std::string& logDay) {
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

  // Download and decompress every file, then merge the pieces.
  mergeFiles(downloadAndDecompressFiles(itemSet));
  return std::nullopt;
}

DayFiles LogManager::downloadAndDecompressFiles(const std::vector<LogItem>& itemSet) {
  // Every name the day will write is settled before any download starts.
  DayPlan plan = planDay(itemSet);
  for (const std::string& message : plan.skipped) clog::Error(message);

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
  day.names = std::move(plan.names);
  std::vector<Region> regions(nameList.size());
  const bool laidOut = layOut(newNames, nameList, plainSizes, day, regions);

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
                          regions[i].offset, regions[i].size});
  }
  return day;
}

void LogManager::downloadExecute(const std::string& path, const std::string& name,
                                 std::vector<std::string>& nameList, PlainSizes* plainSizes) {
  clog::Info("Downloading file " + name + "...");

  FileSink sink(name);
  const platform::HttpResult result = platform::HttpGet(path, sink);
  const MaybeError closeErr = sink.Close();

  if (result.stage == platform::HttpResult::Stage::kSendFailed) {
    clog::Error("Occured error when download " + name + " from " + path);
    return;
  }
  if (sink.createFailed()) {
    clog::Error(*result.err);
    return;
  }
  // Whatever broke off a body that had started (the connection, a short
  // body, a full disk) leaves a partial file: report it, keep it, and do not
  // hand it on as if it were whole.
  const MaybeError broken = result.ok() ? closeErr : result.err;
  if (broken) {
    clog::Error("Download of " + name + " from " + path + " broke off: " + broken->message +
                "; the partial file is kept and not decompressed");
    return;
  }

  std::lock_guard<std::mutex> guard(lock);
  nameList.push_back(name);
  if (plainSizes) (*plainSizes)[name] = sink.plainSize();
}

Decompressed LogManager::decompressExecute(const std::string& name, const std::string& newName,
                                           const Region* region) {
  clog::Info("Decompress file " + name + "...");
  // A reader, once one is free; it goes back however this ends.
  const Readers::Lease lease = inflating.Acquire();

  platform::File out;
  if (auto err = platform::CreateFile(newName, out)) {
    clog::Error(*err);
    return {};
  }
  platform::File in;
  if (auto err = platform::OpenForReading(name, in)) {
    clog::Error(*err);
    return {};
  }
  platform::GzipReader& reader = *lease;
  reader.Reset(in.fd());
  if (auto err = reader.ReadHeader()) {
    clog::Error(*err);
    return {};
  }

  PieceOutput output(region, out.fd());
  MaybeError err = reader.CopyTo(output);
  const bool inDayFile = !err && output.filledRegion();
  // Anything but a region filled exactly (fewer bytes than announced, a
  // fault) leaves the piece's bytes in its own file, as if no region had
  // been given; after a fault, as far as that can be done.
  if (!inDayFile) {
    const MaybeError spillErr = output.Spill();
    if (!err) err = spillErr;
  }
  // The compressed file goes only once all of it was read, every member
  // verified, and the output closed without error.
  if (!err) err = out.Close(newName);
  if (err) {
    clog::Error("Decompress file " + name + " failed: " + err->message + "; " + name +
                " is kept");
    return {};
  }
  platform::RemoveQuietly(name);
  return {true, inDayFile};
}

void LogManager::mergeFiles(DayFiles day) {
  std::vector<Piece>& pieces = day.pieces;
  if (pieces.empty()) return;
  clog::Info("merging files...");
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.name < b.name; });

  std::string destName;
  if (auto why = dayFileName(pieces.front().name, day.names, destName)) {
    clog::Error(*why);
    return;
  }
  const std::string tempName = mergeTempName(destName);

  if (day.temp.valid()) {
    // Every piece went straight to its place: the day is in the temporary
    // file already, and the pieces' own files are empty.
    if (std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.inDayFile; })) {
      if (auto err = day.temp.Close(destName)) clog::Error(*err);
      for (const Piece& piece : pieces) platform::RemoveQuietly(piece.name);
      if (auto err = platform::Rename(tempName, destName)) {
        clog::Error(err->message + "; the merged day stays in " + tempName);
      }
      return;
    }
    // Some piece did not fill its place: the pieces that did get their bytes
    // back in their own files, and all are merged one after the other.
    for (const Piece& piece : pieces) {
      if (!piece.inDayFile) continue;
      platform::File f;
      MaybeError err = platform::CreateFile(piece.name, f);
      if (!err) err = platform::CopyRange(day.temp.fd(), piece.offset, piece.size, tempName, f.fd(), piece.name);
      if (!err) err = f.Close(piece.name);
      if (err) {
        clog::Error(err->message + "; the decompressed pieces stay in " + tempName);
        return;
      }
    }
    day.temp.reset();
  }

  // The pieces go into a temporary file that is renamed onto the day file's
  // name at the end: a run killed on the way leaves the day file as it was.
  platform::File temp;
  if (auto err = platform::CreateFile(tempName, temp)) {
    clog::Error(*err);
    return;
  }
  bool anyWhole = false;
  std::vector<std::string> unverified;  // merged, removed once the day file is in place
  for (const Piece& piece : pieces) {
    platform::File in;
    if (platform::OpenForReading(piece.name, in)) continue;  // never created: nothing to merge
    if (auto err = platform::CopyAll(in.fd(), piece.name, temp.fd(), destName)) {
      clog::Error("Merge of " + piece.name + " into " + destName + " broke off: " + err->message +
                  "; " + piece.name + " is kept");
      continue;
    }
    in.reset();
    if (piece.whole) {
      anyWhole = true;
      platform::RemoveQuietly(piece.name);
    } else {
      unverified.push_back(piece.name);
    }
  }
  if (auto err = temp.Close(destName)) clog::Error(*err);

  // A day in which nothing arrived whole (every file now answers with an
  // error page, say) must not replace a day file from a good run.
  if (!anyWhole && platform::Exists(destName)) {
    clog::Error("No piece of this day was decompressed whole; the existing " + destName +
                " is kept, and so are the pieces");
    platform::RemoveQuietly(tempName);
    return;
  }
  if (auto err = platform::Rename(tempName, destName)) {
    clog::Error(err->message + "; the merged day stays in " + tempName);
    return;
  }
  for (const std::string& name : unverified) platform::RemoveQuietly(name);
}

}  // namespace cdnlog::cdnmanagement
