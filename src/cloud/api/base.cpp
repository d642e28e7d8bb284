#include "cloud/api/base.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "clog/clog.h"
#include "exit.h"
#include "platform/http.h"
#include "platform/http_status.h"
#include "platform/wipe.h"

namespace cdnlog::cloud::api {

namespace {

// The failures that end the run: logged, then the process ends at once
// (after the steps registered with AtFatalExit: the terminal left clean).
[[noreturn]] void fatal(const std::string& message) {
  clog::Error(message);
  FatalExit(1, message);
}

std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Collects a reply body in memory, up to a limit: the reply that would pass
// it is cut off there (OnData's error ends the transfer), so that an endless
// body costs the limit and no more. The buffer grows with realloc, which moves
// a large block by remapping its pages rather than copying it into a second
// one: the limit is about the most it ever holds, also while it grows.
class BoundedBody : public platform::HttpBodySink {
 public:
  explicit BoundedBody(size_t limit) : limit_(limit) {}
  ~BoundedBody() override { std::free(data_); }
  BoundedBody(const BoundedBody&) = delete;
  BoundedBody& operator=(const BoundedBody&) = delete;

  MaybeError OnReply(int status) override {
    status_ = status;
    size_ = 0;
    return std::nullopt;
  }
  MaybeError OnData(const char* data, size_t size) override {
    if (size > limit_ - size_) {
      tooLarge_ = true;
      return Error("the reply is larger than " + sizeText(limit_));
    }
    if (size > capacity_ - size_) grow(size_ + size);
    std::memcpy(data_ + size_, data, size);
    size_ += size;
    return std::nullopt;
  }

  std::string_view body() const { return {data_ == nullptr ? "" : data_, size_}; }
  int status() const { return status_; }
  // The body passed the limit: the transfer was ended for it.
  bool tooLarge() const { return tooLarge_; }

  // "256 MiB", or "1000 bytes" for a limit that is no whole number of MiB.
  static std::string sizeText(size_t bytes) {
    if (bytes > 0 && bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
  }

 private:
  void grow(size_t needed) {
    size_t capacity = std::max<size_t>(capacity_ * 2, 16 * 1024);
    capacity = std::min(std::max(capacity, needed), limit_);
    void* moved = std::realloc(data_, capacity);
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(moved);
    capacity_ = capacity;
  }

  const size_t limit_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  int status_ = 0;
  bool tooLarge_ = false;
};

}  // namespace

Answer StoppedAnswer() {
  Answer answer;
  answer.reply = Reply{response::DescribeCdnDomainLogsResponse{}, Error("the run was asked to stop")};
  return answer;
}

std::string iBase::getApiName() {
  fatal("You must implement 'getApiName() string' for your own api");
}

std::string utcTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

base::base(iBase* self, std::string domain, int32_t port)
    : self_(self), domain_(std::move(domain)), port_(port) {}

void base::SetDomain(const std::string& domain, int32_t port) {
  domain_ = domain;
  port_ = port;
}

void base::SetTransport(const std::string& scheme, const platform::TlsSettings& tls) {
  scheme_ = scheme;
  tls_ = tls;
}

base::~base() {
  platform::Wipe(accessKeyId_);
  platform::Wipe(accessKeySecret_);
}

void base::SetAppInfo(const std::string& accessKeyId, const std::string& accessKeySecret) {
  platform::Wipe(accessKeyId_);
  platform::Wipe(accessKeySecret_);
  accessKeyId_ = accessKeyId;
  accessKeySecret_ = accessKeySecret;
}

std::string base::requestUrl(const Params& params) const {
  // Port 80, the default, stays out of the URL, which then goes to the
  // scheme's own port (443 for https); any other port must be named, or the
  // -port setting would do nothing.
  std::string url = scheme_ + "://" + domain_;
  if (port_ != 80) url += ":" + std::to_string(port_);
  return url + "/?" + urlEncode(params);
}

Reply base::GetResponse() { return Settle(Call()); }

Reply base::Settle(Answer answer) {
  switch (answer.outcome) {
    case Answer::Outcome::kReply:
      break;
    case Answer::Outcome::kReadFailed:
      fatal("occured error when read data from server: " + answer.failure->message);
    case Answer::Outcome::kSendFailed:
      fatal("occured error when send http request: " + answer.failure->message);
  }
  return std::move(answer.reply);
}

Answer base::Call() {
  const std::string timeStamp = utcTimeStamp();
  const std::vector<std::string> apinameSplit = splitDots(self_->getApiName());
  const std::string version = apinameSplit.size() > 4 ? apinameSplit[4] : "";
  const std::string action = apinameSplit.size() > 3 ? apinameSplit[3] : "";

  std::string sigNonce;
  if (auto err = util::GetGuid(sigNonce, random_)) {
    fatal("occured error when generate uid: " + err->message);
  }

  Params params;
  params["Format"] = "json";
  params["SignatureVersion"] = "1.0";
  params["SignatureMethod"] = "HMAC-SHA1";
  params["partner_id"] = "1.0";
  params["Version"] = version;
  params["Action"] = action;
  params["accessKeyId"] = accessKeyId_;
  params["SignatureNonce"] = sigNonce;
  params["TimeStamp"] = timeStamp;
  for (const auto& [name, value] : self_->getAppParams()) params[name] = value;

  const std::string signature = sign(httpMethod_, accessKeySecret_, params);
  params["Signature"] = signature;

  BoundedBody sink(maxReplyBytes_);
  const platform::HttpResult result =
      platform::HttpGet(requestUrl(params), sink, platform::ProxyEnv::FromEnvironment(), tls_);
  if (result.stopped) return StoppedAnswer();
  const int statusClass = sink.status() / 100;
  const bool errorStatus = statusClass == 4 || statusClass == 5;
  Answer answer;
  answer.status = sink.status();
  answer.mayPass = result.mayPass;
  answer.retryAfter = result.retryAfter;
  answer.bytes = sink.body().size();
  if (sink.tooLarge()) {
    // Unreadable, as a reply that does not decode is: the day is lost, the
    // run goes on.
    Reply refused{response::DescribeCdnDomainLogsResponse{}, std::nullopt};
    if (errorStatus) refused.record = response::ErrorResponse{};
    refused.err = Error("HTTP " + platform::HttpStatusText(sink.status()) + ": the reply is larger than " +
                        BoundedBody::sizeText(maxReplyBytes_) + "; nothing of it is decoded");
    answer.reply = std::move(refused);
    return answer;
  }
  switch (result.stage) {
    case platform::HttpResult::Stage::kOk:
      break;
    case platform::HttpResult::Stage::kReadFailed:
    case platform::HttpResult::Stage::kSinkFailed:
      answer.outcome = Answer::Outcome::kReadFailed;
      answer.failure = result.err;
      return answer;
    case platform::HttpResult::Stage::kSendFailed:
      answer.outcome = Answer::Outcome::kSendFailed;
      answer.failure = result.err;
      answer.status = 0;
      return answer;
  }

  Reply reply = errorStatus ? jsonUnmarshal(sink.body()) : self_->jsonUnmarshal(sink.body());
  // The decoder's words alone ("invalid character '<' ...") do not say what
  // answered: the status tells a proxy's 503 page from a bad listing.
  if (reply.err) {
    reply.err = Error("HTTP " + platform::HttpStatusText(result.status) + ": " + reply.err->message);
  }
  answer.reply = std::move(reply);
  return answer;
}

// An error body that does not decode is not logged here: the caller logs the
// returned error once, with the day it belongs to (one line, not the same
// words twice).
Reply base::jsonUnmarshal(std::string_view info) {
  response::ErrorResponse record;
  MaybeError err = response::DecodeErrorResponse(info, record);
  return Reply{std::move(record), std::move(err)};
}

}  // namespace cdnlog::cloud::api
