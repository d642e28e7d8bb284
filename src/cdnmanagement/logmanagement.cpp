#include "cdnmanagement/logmanagement.h"

#include <algorithm>
#include <cstdlib>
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
  std::vector<std::string> nameList = downloadAndDecompressFiles(itemSet);
  mergeFiles(std::move(nameList));
  return std::nullopt;
}

std::vector<std::string> LogManager::downloadAndDecompressFiles(const std::vector<LogItem>& itemSet) {
  std::vector<std::string> nameList;

  // Download phase: one task per item, all started before any is awaited.
  // Two items with one local name would write one file from two tasks; the
  // first is fetched and the others are reported and skipped.
  {
    TaskGroup downloads;
    std::set<std::string> taken;
    for (const LogItem& item : itemSet) {
      const std::string path = "http://" + item.LogPath;
      const std::string name = localFileName(item.LogName);
      if (!taken.insert(name).second) {
        clog::Error("Skipped download of " + path + ": another file of this day is also saved as " +
                    name);
        continue;
      }
      downloads.Start([this, path, name, &nameList] { downloadExecute(path, name, nameList); });
    }
    downloads.JoinAll();
  }

  // Decompression phase: one task per saved file. A name without "." has
  // nothing to cut to name its output, so it is reported and kept as it is.
  std::vector<std::string> pieces;
  {
    TaskGroup decompressions;
    for (const std::string& name : nameList) {
      if (name.find('.') == std::string::npos) {
        clog::Error("Cannot decompress " + name +
                    ": its name has no \".\" to cut the compressed suffix from; the file is kept");
        continue;
      }
      std::string newName = decompressedName(name);
      decompressions.Start([this, name, newName] { decompressExecute(name, newName); });
      // An empty name (from ".gz") can never be created; there is no piece.
      if (!newName.empty()) pieces.push_back(std::move(newName));
    }
    decompressions.JoinAll();
  }
  return pieces;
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

void LogManager::decompressExecute(const std::string& name, const std::string& newName) {
  clog::Info("Decompress file " + name + "...");

  platform::File out;
  if (auto err = platform::CreateFile(newName, out)) {
    clog::Error(*err);
    return;
  }
  platform::File in;
  if (auto err = platform::OpenForReading(name, in)) {
    clog::Error(*err);
    return;
  }
  platform::GzipReader reader(in.fd());
  if (auto err = reader.ReadHeader()) {
    clog::Error(*err);
    return;
  }

  // The compressed file goes only once all of it was read, every member
  // verified, and the output closed without error.
  MaybeError err = reader.CopyTo(out.fd());
  if (!err) err = out.Close(newName);
  if (err) {
    clog::Error("Decompress file " + name + " failed: " + err->message + "; " + name +
                " is kept");
    return;
  }
  platform::RemoveQuietly(name);
}

void LogManager::mergeFiles(std::vector<std::string> nameList) {
  if (nameList.empty()) return;
  clog::Info("merging files...");
  std::sort(nameList.begin(), nameList.end());

  bool ok = false;
  const std::string destName = mergedName(nameList.front(), ok);
  if (!ok) {
    clog::Error("Cannot merge: " + nameList.front() +
                " has no \"_\" to derive the day file's name from; the pieces are kept");
    return;
  }

  // Replace whatever stands under the day file's name (a symbolic link
  // itself, never its target), then create it afresh.
  if (platform::Exists(destName)) platform::RemoveQuietly(destName);
  platform::File destFile;
  if (auto err = platform::CreateFile(destName, destFile, /*noFollow=*/true)) {
    clog::Error(*err);
    return;
  }

  for (const std::string& name : nameList) {
    platform::File piece;
    if (platform::OpenForReading(name, piece)) continue;  // never created: nothing to merge
    if (auto err = platform::CopyAll(piece.fd(), name, destFile.fd(), destName)) {
      clog::Error("Merge of " + name + " into " + destName + " broke off: " + err->message +
                  "; " + name + " is kept");
      continue;
    }
    piece.reset();
    platform::RemoveQuietly(name);
  }
  if (auto err = destFile.Close(destName)) clog::Error(*err);
}

}  // namespace cdnlog::cdnmanagement
