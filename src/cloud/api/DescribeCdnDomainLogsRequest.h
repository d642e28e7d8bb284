// The DescribeCdnDomainLogs call: which access-log files exist for one CDN
// domain on one day. Its own parameters are DomainName and LogDay, and, for
// a page after the first of a longer listing, PageNumber and PageSize; the
// rest of the call (common parameters, signature, exchange) is `base`'s.
// listing.h asks every page of a day, each call tried again as it may need.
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

  // Sets the two API parameters for the next call, which asks for the
  // listing's first page as the plain call does (no page parameters).
  void SetLogParams(const std::string& domainName, const std::string& logDay);
  // The next call asks for page `number` (2, 3, ...) of `size` files; 0
  // leaves both out again.
  void SetPage(int64_t number, int64_t size);

  std::string getApiName() override;
  // Decodes a success body into the listing; a body that is the service's
  // error record instead (response::IsErrorRecord, no listing in it) comes
  // back as that ErrorResponse, as under an error status.
  Reply jsonUnmarshal(std::string_view info) override;
  Params getAppParams() const override;

  std::string DomainName;
  std::string LogDay;
  int64_t PageNumber = 0;  // 0: not sent
  int64_t PageSize = 0;
};

std::unique_ptr<DescribeCdnDomainLogsRequest> NewDescribeCdnDomainLogsRequest(
    const std::string& domain, int32_t port, const std::string& domainname, const std::string& logday);

}  // namespace cdnlog::cloud::api
