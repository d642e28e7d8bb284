// The records of the two replies of the DescribeCdnDomainLogs call (the day's
// file list, or the service's error object) and their JSON decoders.
// Thread-safety: the decoders are pure functions of their input; any number of
// threads may decode at once into records of their own.
// Failure: a body that does not decode gives an Error value naming the fault;
// nothing throws (short of memory exhaustion) and nothing is logged here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace cdnlog::cloud::response {

// One log file of the day. Field names are the reply's JSON keys.
struct LogItem {
  std::string EndTime;
  std::string LogName;  // the file's name; gives the local file name
  std::string LogPath;  // host and path without a scheme
  int64_t LogSize = 0;
  std::string StartTime;

  bool operator==(const LogItem&) const = default;
};

struct logItemSet {
  std::vector<LogItem> DomainLogDetail;  // in the order the reply lists them

  bool operator==(const logItemSet&) const = default;
};

struct logEntry {
  logItemSet DomainLogDetails;
  std::string DomainName;

  bool operator==(const logEntry&) const = default;
};

// The success reply. A listing longer than a page comes in pages: each
// reply then says which page it is, the page size, and how many files the
// whole listing counts. A reply without TotalCount (0) is the whole listing.
struct DescribeCdnDomainLogsResponse {
  logEntry DomainLogModel;
  std::string RequestId;
  int64_t PageNumber = 0;
  int64_t PageSize = 0;
  int64_t TotalCount = 0;

  bool operator==(const DescribeCdnDomainLogsResponse&) const = default;
};

// The error reply.
struct ErrorResponse {
  std::string RequestId;
  std::string HostId;
  std::string Code;
  std::string Message;

  bool operator==(const ErrorResponse&) const = default;
};

// Decodes a success body into `out`, which the caller passes fresh (zero
// values). Returns no error or the decoding error; `out` holds whatever
// decoding filled before it stopped. A body that is not well-formed JSON
// fills nothing.
MaybeError DecodeDescribeCdnDomainLogsResponse(std::string_view info,
                                               DescribeCdnDomainLogsResponse& out);

// Same for an error body.
MaybeError DecodeErrorResponse(std::string_view info, ErrorResponse& out);

// Whether a body is the service's error record: a JSON object that names
// `Code` and no `DomainLogModel` at its top level (keys matched as the
// decoders match them; a key whose value is null counts as absent). A success
// status does not make such a body a listing. False for a body that is not
// well-formed JSON.
bool IsErrorRecord(std::string_view info);

// What the API call returns: one of the two records, and the decoding error
// if any. With an error, the record is only as far as decoding got.
struct Reply {
  std::variant<ErrorResponse, DescribeCdnDomainLogsResponse> record;
  MaybeError err;
};

}  // namespace cdnlog::cloud::response
