// The DescribeCdnDomainLogs call: which access-log files exist for one CDN
// domain on one day. Its own parameters are DomainName and LogDay; the rest
// of the call (common parameters, signature, exchange) is `base`'s.
//
// Not thread-safe; the run has one, reused for every day.
#pragma once

#include <memory>
#include <string>

#include "cloud/api/base.h"

namespace cdnlog::cloud::api {

// iBase comes first so that it exists before `base` keeps a pointer to it.
class DescribeCdnDomainLogsRequest : public iBase, public base {
 public:
  DescribeCdnDomainLogsRequest(std::string domain, int32_t port, std::string domainName,
                               std::string logDay);

  // Sets the two API parameters for the next call.
  void SetLogParams(const std::string& domainName, const std::string& logDay);

  std::string getApiName() override;
  // Decodes a success body into the listing; a body that is the service's
  // error record instead (response::IsErrorRecord, no listing in it) comes
  // back as that ErrorResponse, as under an error status.
  Reply jsonUnmarshal(std::string_view info) override;
  Params getAppParams() const override;

  std::string DomainName;
  std::string LogDay;
};

std::unique_ptr<DescribeCdnDomainLogsRequest> NewDescribeCdnDomainLogsRequest(
    const std::string& domain, int32_t port, const std::string& domainname, const std::string& logday);

}  // namespace cdnlog::cloud::api
