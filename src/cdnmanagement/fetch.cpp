// Each file's download task is a sink of the day's TransferSet: it starts
// when its transfer is added (its "Downloading" line), goes on in the
// callbacks as the loop runs it, and ends in OnEnd, which decides what the
// file's bytes become. Until its reply's head arrives a task is its name
// and its URL; only then does it create its file and start a size scan, and
// it lets go of both as soon as an attempt fails or the transfer ends, so
// that open descriptors follow the running transfers, not the day's files.
//
// The file is created afresh for each attempt (never opened by name again:
// the loop writes through the descriptor it created), and its identity goes
// to the inflater, which reads it back only while it is still that file.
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
  Download(size_t index, const DayPlan::Fetch& file, Fetched& fetched, Inflater& inflater)
      : index_(index), file_(file), fetched_(fetched), inflater_(inflater) {}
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
    if (auto err = platform::IdOf(body->file.fd(), body->temp, body->id)) {
      body->file.reset();
      platform::RemoveQuietly(body->temp);
      createErr_ = err;
      return err;
    }
    inflater_.Begin(index_, body->temp, body->id);
    body_ = std::move(body);
    return std::nullopt;
  }

  MaybeError OnData(const char* data, size_t size) override {
    if (!body_) return Error("body without a reply");  // the engine never does this
    body_->scanner.Feed(data, size);
    clog::statusLine.AddBytes(size);
    fetched_.bytes += size;
    if (auto err = platform::WriteAll(body_->file.fd(), data, size, body_->temp)) return err;
    body_->written += size;
    inflater_.Grew(index_, body_->written);
    return std::nullopt;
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
    if (result.stopped) {
      // The run was asked to stop: what the attempt wrote goes, and the
      // run's one line says so for every file.
      if (body_) {
        discard(/*again=*/false);
      } else {
        inflater_.Failed(index_);
      }
      return;
    }
    finish(result);
    clog::statusLine.FileDone();
  }

 private:
  // What an attempt that got a 2xx head holds.
  struct Body {
    std::string temp;  // downloadTempName(name)
    platform::File file;
    platform::FileId id;
    uint64_t written = 0;
    platform::GzipSizeScanner scanner;
  };

  std::string url() const { return platform::UrlForMessage(file_.path); }

  std::string reasonText(const Error& err) const {
    const std::string prefix = "GET " + url() + ": ";
    std::string_view text = err.message;
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return std::string(text);
  }

  // The file's [ERROR] line, also handed up for the run report.
  void fileFailed(const std::string& message) {
    clog::Error(message);
    fetched_.failures.push_back({file_.name, message});
  }

  void failedLine(const std::string& reason) {
    fileFailed("Download of " + file_.name + " from " + url() + " failed: " + reason +
               "; nothing is written under " + file_.name);
  }

  // Logs how the transfer ended, gives a whole body its name, and tells the
  // inflater.
  void finish(const platform::HttpResult& result) {
    const std::string& name = file_.name;
    if (body_) {
      const MaybeError closeErr = body_->file.Close(body_->temp);
      const MaybeError broken = result.ok() ? closeErr : result.err;
      if (!broken) {
        keep();
        return;
      }
      // Broken off: none of it is kept (a later run starts afresh, and the
      // disk it took is free again); an earlier file under the name stays.
      discard(/*again=*/false);
      const auto earlier = platform::StatEntry(name);
      if (earlier && earlier->regular) {
        fileFailed("Download of " + name + " from " + url() + " broke off: " + reasonText(*broken) +
                   "; " + name + " is left as it was, and nothing is decompressed");
        return;
      }
      fileFailed("Download of " + name + " from " + url() + " broke off: " + reasonText(*broken) +
                 "; nothing is written under " + name);
      return;
    }
    inflater_.Failed(index_);
    // No body was written: an error status (after redirects), a file that
    // could not be created, a reply refused before its body, or no reply at
    // all. Whatever stands under the name stays as it was.
    if (status_ != 0 && !platform::IsSuccessStatus(status_)) {
      failedLine("the server answered " + platform::HttpStatusText(status_));
      return;
    }
    const MaybeError& why = createErr_ ? createErr_ : result.err;
    if (result.stage != platform::HttpResult::Stage::kSendFailed && why) {
      failedLine(reasonText(*why));
      return;
    }
    const std::string reason = reasonText(why.value_or(Error("no reply")));
    fileFailed("Occured error when download " + name + " from " + url() + ": " + reason);
  }

  // The body is whole: the inflater gives it its name (see Inflater::Whole).
  void keep() {
    const std::unique_ptr<Body> body = std::move(body_);
    if (auto err = inflater_.Whole(index_, body->written, body->scanner.Guess())) {
      failedLine(err->message);
      return;
    }
    fetched_.nameList.push_back(file_.name);
  }

  // Lets go of what the attempt holds: the inflater forgets what it read of
  // it (first, so that a worker that finds the file gone knows why), and its
  // file is closed and removed. `again`: another attempt follows.
  void discard(bool again = true) {
    if (body_) {
      if (again) {
        inflater_.Dropped(index_);
      } else {
        inflater_.Failed(index_);
      }
      body_->file.reset();
      platform::RemoveOwnQuietly(body_->temp, body_->id);
      body_.reset();
    }
    createErr_.reset();
  }

  const size_t index_;
  const DayPlan::Fetch& file_;
  Fetched& fetched_;
  Inflater& inflater_;
  std::unique_ptr<Body> body_;  // while an attempt's body is being written
  int status_ = 0;              // the final reply's status, once its head arrived
  MaybeError createErr_;        // why the body's file could not be created
};

// What proves a body whole that only the connection's close ends: the size
// the listing gives, where it gives one; the same size bounds every body of
// the file (at twice that and 1 MiB) and places the transfer in the day's
// window of bytes in flight.
platform::TransferOptions optionsFor(const DayPlan::Fetch& file) {
  platform::TransferOptions options;
  if (file.size > 0) {
    options.closeEnd = platform::TransferOptions::CloseEnd::kSize;
    options.size = static_cast<uint64_t>(file.size);
    options.expected = options.size;
  } else {
    options.closeEnd = platform::TransferOptions::CloseEnd::kNever;
  }
  return options;
}

// One file's download task: its line, and its transfer queued on the set.
// The task goes on in its sink as the set runs it.
void downloadExecute(size_t index, const DayPlan::Fetch& file, platform::TransferSet& set,
                     std::deque<Download>& tasks, Fetched& fetched, Inflater& inflater) {
  clog::Info("Downloading file " + file.name + "...");
  set.Add(file.path, tasks.emplace_back(index, file, fetched, inflater), optionsFor(file));
}

}  // namespace

Fetched fetchFiles(const DayPlan& plan, platform::TransferSettings settings, Inflater& inflater) {
  Fetched fetched;
  clog::statusLine.SetPhase(clog::Phase::kDownloading, plan.fetches.size());
  std::deque<Download> tasks;  // each stays where it is: the set holds a reference
  platform::TransferSet set(std::move(settings));
  for (size_t i = 0; i < plan.fetches.size(); ++i) {
    downloadExecute(i, plan.fetches[i], set, tasks, fetched, inflater);
  }
  set.Run();
  return fetched;
}

}  // namespace cdnlog::cdnmanagement
