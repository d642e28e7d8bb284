// Each file's download task is a sink of the day's TransferSet: it starts
// when its transfer is added (its "Downloading" line), goes on in the
// callbacks as the loop runs it, and ends in OnEnd, which decides what the
// file's bytes become. Until its reply's head arrives a task is its name
// and its URL; only then does it open its file and start a size scan, and it
// lets go of both as soon as an attempt fails or the transfer ends, so that
// open descriptors follow the running transfers, not the day's files.
//
// A reason in a line is the transfer's error without the "GET URL: " that
// the engine puts first, where that URL is the file's own (the line names it
// already); a redirect's hop keeps it, which tells where the fault was.
#include "cdnmanagement/fetch.h"

#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "clog/status_line.h"
#include "platform/fs.h"
#include "platform/gzip_size.h"
#include "platform/http.h"
#include "platform/http_status.h"

namespace cdnlog::cdnmanagement {

namespace {

class Download final : public platform::HttpBodySink {
 public:
  Download(const DayPlan::Fetch& file, Fetched& fetched) : file_(file), fetched_(fetched) {}
  ~Download() override { discard(); }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // A new attempt's final reply: the body of an earlier one is gone by now
  // (OnRetry), but starting afresh here is what makes it so.
  MaybeError OnReply(int status) override {
    discard();
    status_ = status;
    if (!platform::IsSuccessStatus(status)) return Error("HTTP status " + std::to_string(status));
    auto body = std::make_unique<Body>();
    body->temp = downloadTempName(file_.name);
    if (auto err = platform::CreateFile(body->temp, body->file)) {
      createErr_ = err;
      return err;
    }
    body_ = std::move(body);
    return std::nullopt;
  }

  MaybeError OnData(const char* data, size_t size) override {
    if (!body_) return Error("body without a reply");  // the engine never does this
    body_->scanner.Feed(data, size);
    clog::statusLine.AddBytes(size);
    fetched_.bytes += size;
    return platform::WriteAll(body_->file.fd(), data, size, body_->temp);
  }

  void OnRetry(int attempt, int attempts, const Error& reason, int status) override {
    const std::string why =
        status != 0 ? "the server answered " + platform::HttpStatusText(status) : reasonText(reason);
    clog::Info("Retrying download of " + file_.name + " (attempt " + std::to_string(attempt) + " of " +
               std::to_string(attempts) + "): " + why);
    discard();
    status_ = 0;
  }

  void OnEnd(const platform::HttpResult& result) override {
    finish(result);
    discard();
    clog::statusLine.FileDone();
  }

 private:
  // What an attempt that got a 2xx head holds.
  struct Body {
    std::string temp;  // downloadTempName(name)
    platform::File file;
    platform::GzipSizeScanner scanner;
  };

  std::string url() const { return platform::UrlForMessage(file_.path); }

  // The file's [ERROR] line, also handed up for the run report.
  void fileFailed(const std::string& message) {
    clog::Error(message);
    fetched_.failures.push_back({file_.name, message});
  }

  std::string reasonText(const Error& err) const {
    const std::string prefix = "GET " + url() + ": ";
    std::string_view text = err.message;
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return std::string(text);
  }

  // Logs how the transfer ended, and gives a whole body its name.
  void finish(const platform::HttpResult& result) {
    const std::string& name = file_.name;
    if (body_) {
      // A body began: whole, it takes the name (replacing an earlier file);
      // cut short, it is kept there only where it replaces no earlier
      // regular file, which may be a whole download of a run before.
      const MaybeError closeErr = body_->file.Close(body_->temp);
      const MaybeError broken = result.ok() ? closeErr : result.err;
      if (!broken) {
        const std::optional<uint64_t> plainSize = body_->scanner.Guess();
        if (auto err = moveTo(name)) {
          fileFailed("Download of " + name + " from " + url() + " failed: " + err->message +
                     "; nothing is written under " + name);
          return;
        }
        fetched_.nameList.push_back(name);
        fetched_.plainSizes[name] = plainSize;
        return;
      }
      const auto earlier = platform::StatEntry(name);
      if ((earlier && earlier->regular) || moveTo(name)) {
        fileFailed("Download of " + name + " from " + url() + " broke off: " + reasonText(*broken) +
                   "; " + name + " is left as it was, and nothing is decompressed");
        return;
      }
      fileFailed("Download of " + name + " from " + url() + " broke off: " + reasonText(*broken) +
                 "; the partial file is kept and not decompressed");
      return;
    }
    // No body was written: an error status (after redirects), a file that
    // could not be created, a reply refused before its body, or no reply at
    // all. Whatever stands under the name stays as it was.
    if (status_ != 0 && !platform::IsSuccessStatus(status_)) {
      fileFailed("Download of " + name + " from " + url() + " failed: the server answered " +
                 platform::HttpStatusText(status_) + "; nothing is written under " + name);
      return;
    }
    const MaybeError& why = createErr_ ? createErr_ : result.err;
    if (result.stage != platform::HttpResult::Stage::kSendFailed && why) {
      fileFailed("Download of " + name + " from " + url() + " failed: " + reasonText(*why) +
                 "; nothing is written under " + name);
      return;
    }
    const std::string reason = reasonText(why.value_or(Error("no reply")));
    fileFailed("Occured error when download " + name + " from " + url() + ": " + reason);
  }

  // Gives the body the name `name`, or, failing that, removes it; the body
  // is let go either way.
  MaybeError moveTo(const std::string& name) {
    const std::unique_ptr<Body> body = std::move(body_);
    body->file.reset();
    MaybeError err = platform::Rename(body->temp, name);
    if (err) platform::RemoveQuietly(body->temp);
    return err;
  }

  // Lets go of what the attempt holds: its file is closed and removed.
  void discard() {
    if (body_) {
      body_->file.reset();
      platform::RemoveQuietly(body_->temp);
      body_.reset();
    }
    createErr_.reset();
  }

  const DayPlan::Fetch& file_;
  Fetched& fetched_;
  std::unique_ptr<Body> body_;  // while an attempt's body is being written
  int status_ = 0;              // the final reply's status, once its head arrived
  MaybeError createErr_;        // why the body's file could not be created
};

// One file's download task: its line, and its transfer queued on the set.
// The task goes on in its sink as the set runs it.
void downloadExecute(const DayPlan::Fetch& file, platform::TransferSet& set,
                     std::deque<Download>& tasks, Fetched& fetched) {
  clog::Info("Downloading file " + file.name + "...");
  set.Add(file.path, tasks.emplace_back(file, fetched));
}

}  // namespace

Fetched fetchFiles(const DayPlan& plan, platform::TransferSettings settings) {
  // A run killed on the way may have left its temporary files. They never
  // hold the only copy of anything, and a half-written day (sparse, perhaps
  // terabytes long) must not take the disk space this run needs.
  std::vector<std::string> stale;
  if (!plan.dayFile.empty()) stale.push_back(mergeTempName(plan.dayFile));
  for (const DayPlan::Fetch& f : plan.fetches) stale.push_back(downloadTempName(f.name));
  platform::RemoveQuietlyAll(stale);

  Fetched fetched;
  clog::statusLine.SetPhase(clog::Phase::kDownloading, plan.fetches.size());
  std::deque<Download> tasks;  // each stays where it is: the set holds a reference
  platform::TransferSet set(std::move(settings));
  for (const DayPlan::Fetch& f : plan.fetches) downloadExecute(f, set, tasks, fetched);
  set.Run();
  return fetched;
}

}  // namespace cdnlog::cdnmanagement
