// What the TransferSet tests (transfer_*_test.cpp) share: sinks that record
// what a transfer hands over, canned replies, quick settings, and the one
// fixture of the TransferSetTest suite.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_status.h"
#include "platform/transfer_set.h"
#include "support/raw_server.h"
#include "support/support.h"

namespace cdnlog::platform::transfer_testing {

using Stage = HttpResult::Stage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::Gzip;
using testing_support::RawReply;
using testing_support::RawServer;
using Then = RawReply::Then;

// Records what a transfer hands over. Like a file, its body starts afresh
// on each OnReply. Can fail on cue.
class Sink : public HttpBodySink {
 public:
  std::vector<int> replies;
  std::string body;
  std::vector<std::pair<int, std::string>> retries;  // (attempt, reason)
  std::vector<int> retriedStatuses;                   // OnRetry's status, 0 for a fault
  int attempts = 0;                                   // of OnRetry's second argument
  int ends = 0;
  std::optional<HttpResult> ended;
  Clock::time_point retriedAt, repliedAt;
  std::optional<Error> failOnReply;
  std::function<void()> onRetry;
  std::function<void()> onEnd;

  MaybeError OnReply(int status) override {
    replies.push_back(status);
    body.clear();
    repliedAt = Clock::now();
    return failOnReply;
  }
  MaybeError OnData(const char* data, size_t size) override {
    body.append(data, size);
    return std::nullopt;
  }
  void OnRetry(int attempt, int of, const Error& reason, int status) override {
    retries.emplace_back(attempt, reason.message);
    retriedStatuses.push_back(status);
    attempts = of;
    retriedAt = Clock::now();
    if (onRetry) onRetry();
  }
  void OnEnd(const HttpResult& result) override {
    ++ends;
    ended = result;
    if (onEnd) onEnd();
  }
};

inline std::string Message(const HttpResult& r) { return r.err ? r.err->message : ""; }

// A whole reply with the status's standard phrase and a Content-Length.
inline std::string Reply(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + HttpStatusText(status) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// The path of a request head ("/f7" of "GET /f7?x HTTP/1.1").
inline std::string PathOf(const std::string& head) {
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find_first_of(" ?", start) - start);
}

inline std::string BodyFor(const std::string& path) {
  return path + ":" + std::string(1000 + path.size() * 37 % 5000, static_cast<char>('a' + path.size() % 26));
}

// Settings for tests: no proxy, millisecond waits. The stall time stays
// long enough that a busy machine does not look like a stalled server.
inline TransferSettings Fast() {
  TransferSettings s;
  s.retryDelays = {5ms, 5ms, 5ms};
  s.retrySpread = 0;
  s.retryAfterCeiling = 300ms;
  s.stallTime = 10s;
  return s;
}

// A keep-alive server that answers /PATH with BodyFor(PATH), after `delay`.
inline RawServer::ReplyHandler Files(std::chrono::milliseconds delay = 0ms) {
  return [delay](const std::string& head) {
    return RawReply{Reply(200, BodyFor(PathOf(head))), Then::kKeepOpen, delay};
  };
}

// Creates a file on each reply head and closes it when the attempt or the
// transfer ends, as a download does.
class FileSink : public HttpBodySink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  ~FileSink() override { closeFile(); }
  MaybeError OnReply(int) override {
    closeFile();
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return SystemError("open", path_, errno);
    return std::nullopt;
  }
  MaybeError OnData(const char* data, size_t size) override {
    if (write(fd_, data, size) != static_cast<ssize_t>(size)) return Error("short write");
    return std::nullopt;
  }
  void OnRetry(int, int, const Error&, int) override { closeFile(); }
  void OnEnd(const HttpResult&) override { closeFile(); }

 private:
  void closeFile() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

class TransferSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { HttpGlobalInit(); }
};

// One chunk of a chunked body.
inline std::string Chunk(const std::string& data) {
  char size[20];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace cdnlog::platform::transfer_testing
