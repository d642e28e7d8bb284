#include "cdnmanagement/logmanagement.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "clog/clog.h"
#include "platform/fs.h"
#include "platform/gzip.h"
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
    return platform::WriteAll(file_.fd(), data, size, name_);
  }

  bool createFailed() const { return createFailed_; }
  MaybeError Close() { return file_.Close(name_); }

 private:
  const std::string& name_;
  platform::File file_;
  bool createFailed_ = false;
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

LogManager::LogManager() : req(cloud::api::NewDescribeCdnDomainLogsRequest("", 0, "", "")) {}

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
  {
    TaskGroup downloads;
    for (const DayPlan::Fetch& f : plan.fetches) {
      downloads.Start([this, &f, &nameList] { downloadExecute(f.path, f.name, nameList); });
    }
    downloads.JoinAll();
  }

  // Decompression phase: one task per saved file. A name without "." has
  // nothing to cut to name its output, so it is reported and kept as it is.
  // Each task writes only its own slot of `whole`.
  std::vector<std::string> newNames(nameList.size());
  std::vector<char> whole(nameList.size(), 0);
  {
    TaskGroup decompressions;
    for (size_t i = 0; i < nameList.size(); ++i) {
      const std::string& name = nameList[i];
      if (name.find('.') == std::string::npos) {
        clog::Error("Cannot decompress " + name +
                    ": its name has no \".\" to cut the compressed suffix from; the file is kept");
        continue;
      }
      newNames[i] = decompressedName(name);
      decompressions.Start([this, &name, &newNames, &whole, i] {
        whole[i] = decompressExecute(name, newNames[i]);
      });
    }
    decompressions.JoinAll();
  }

  DayFiles day;
  day.names = std::move(plan.names);
  for (size_t i = 0; i < nameList.size(); ++i) {
    // An empty name (from ".gz") can never be created; there is no piece.
    if (!newNames[i].empty()) day.pieces.push_back({std::move(newNames[i]), whole[i] != 0});
  }
  return day;
}

void LogManager::downloadExecute(const std::string& path, const std::string& name,
                                 std::vector<std::string>& nameList) {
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
}

bool LogManager::decompressExecute(const std::string& name, const std::string& newName) {
  clog::Info("Decompress file " + name + "...");

  platform::File out;
  if (auto err = platform::CreateFile(newName, out)) {
    clog::Error(*err);
    return false;
  }
  platform::File in;
  if (auto err = platform::OpenForReading(name, in)) {
    clog::Error(*err);
    return false;
  }
  platform::GzipReader reader(in.fd());
  if (auto err = reader.ReadHeader()) {
    clog::Error(*err);
    return false;
  }

  // The compressed file goes only once all of it was read, every member
  // verified, and the output closed without error.
  MaybeError err = reader.CopyTo(out.fd());
  if (!err) err = out.Close(newName);
  if (err) {
    clog::Error("Decompress file " + name + " failed: " + err->message + "; " + name +
                " is kept");
    return false;
  }
  platform::RemoveQuietly(name);
  return true;
}

void LogManager::mergeFiles(DayFiles day) {
  std::vector<Piece>& pieces = day.pieces;
  if (pieces.empty()) return;
  clog::Info("merging files...");
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.name < b.name; });

  bool ok = false;
  const std::string destName = mergedName(pieces.front().name, ok);
  if (!ok) {
    clog::Error("Cannot merge: " + pieces.front().name +
                " has no \"_\" to derive the day file's name from; the pieces are kept");
    return;
  }
  if (destName.empty()) {
    clog::Error(platform::PathError("open", destName, ENOENT));
    return;
  }
  // The plan kept the day's files off these names, but the first piece that
  // names the day may differ from the planned one when downloads failed.
  const std::string tempName = mergeTempName(destName);
  for (const std::string* taken : {&destName, &tempName}) {
    if (day.names.count(*taken)) {
      clog::Error("Cannot merge into " + destName + ": a file of this day also writes " + *taken +
                  "; the pieces are kept");
      return;
    }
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
