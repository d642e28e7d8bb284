#include "cloud/api/DescribeCdnDomainLogsRequest.h"

namespace cdnlog::cloud::api {

namespace {
// The API name is "<three labels>.<Action>.<Version>"; only the action and
// the version are read from it. The labels name the service's API family.
constexpr char kApiName[] = "cdn.api.service.DescribeCdnDomainLogs.2014-11-11";
}  // namespace

DescribeCdnDomainLogsRequest::DescribeCdnDomainLogsRequest(std::string domain, int32_t port,
                                                           std::string domainName, std::string logDay)
    : base(this, std::move(domain), port), DomainName(std::move(domainName)), LogDay(std::move(logDay)) {}

void DescribeCdnDomainLogsRequest::SetLogParams(const std::string& domainName, const std::string& logDay) {
  DomainName = domainName;
  LogDay = logDay;
  SetPage(0, 0);
}

void DescribeCdnDomainLogsRequest::SetPage(int64_t number, int64_t size) {
  PageNumber = number;
  PageSize = number > 0 ? size : 0;
}

std::string DescribeCdnDomainLogsRequest::getApiName() { return kApiName; }

// A success status with the service's error record in place of a listing
// (throttling, a proxy in between) is an error reply: taken for an empty
// listing, it would pass for a day without logs, and a scheduled run would
// never fetch that day again.
Reply DescribeCdnDomainLogsRequest::jsonUnmarshal(std::string_view info) {
  response::DescribeCdnDomainLogsResponse record;
  MaybeError err = response::DecodeDescribeCdnDomainLogsResponse(info, record);
  if (!err && record.DomainLogModel == response::logEntry{} && response::IsErrorRecord(info)) {
    response::ErrorResponse error;
    err = response::DecodeErrorResponse(info, error);
    return Reply{std::move(error), std::move(err)};
  }
  return Reply{std::move(record), std::move(err)};
}

// The first page is asked as the one call always was; only a later page
// names itself.
Params DescribeCdnDomainLogsRequest::getAppParams() const {
  Params params{{"DomainName", DomainName}, {"LogDay", LogDay}};
  if (PageNumber > 0) {
    params["PageNumber"] = std::to_string(PageNumber);
    params["PageSize"] = std::to_string(PageSize);
  }
  return params;
}

std::unique_ptr<DescribeCdnDomainLogsRequest> NewDescribeCdnDomainLogsRequest(
    const std::string& domain, int32_t port, const std::string& domainname, const std::string& logday) {
  return std::make_unique<DescribeCdnDomainLogsRequest>(domain, port, domainname, logday);
}

}  // namespace cdnlog::cloud::api
