// The service checks a call strictly and in a fixed order, and answers the
// first failure only:
//
//   1. every parameter present by its exact name (MissingParameter), none
//      given twice and no other one but the optional PageNumber and PageSize
//      (InvalidParameter);
//   2. the fixed values, the nonce's shape, the page parameters as whole
//      numbers in range (InvalidParameter) and the time stamp's shape and
//      age (InvalidTimeStamp.Format / .Expired);
//   3. the key id (InvalidAccessKeyId.NotFound, 404), then the signature over
//      every parameter but Signature (SignatureDoesNotMatch);
//   4. the nonce not seen before (SignatureNonceUsed);
//   5. DomainName and LogDay as single path names (InvalidParameter), and the
//      domain's directory present (InvalidDomain.NotFound).
//
// DomainName and LogDay become path components under the root, so step 5 is
// what keeps a call from reading outside it.
#include "fakecloud/api_check.h"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <random>

namespace fakecloud {

namespace {

namespace api = cdnlog::cloud::api;

// The parameters of a call, in the order their absence is reported.
constexpr std::array<const char*, 12> kParamNames = {
    "Format",         "SignatureVersion", "SignatureMethod", "partner_id",
    "Version",        "Action",           "accessKeyId",    "SignatureNonce",
    "TimeStamp",      "DomainName",       "LogDay",         "Signature"};

// Parameters a call may leave out: which page of a long listing it asks.
constexpr std::array<const char*, 2> kPageParamNames = {"PageNumber", "PageSize"};
// The largest page number taken; beyond any listing the service holds.
constexpr long kMaxPageNumber = 1'000'000'000;

struct FixedValue {
  const char* name;
  const char* value;
};
constexpr std::array<FixedValue, 6> kFixedValues = {{{"Format", "json"},
                                                     {"SignatureVersion", "1.0"},
                                                     {"SignatureMethod", "HMAC-SHA1"},
                                                     {"partner_id", "1.0"},
                                                     {"Version", "2014-11-11"},
                                                     {"Action", "DescribeCdnDomainLogs"}}};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ApiError missing(const std::string& name) {
  return {400, "MissingParameter",
          "The input parameter \"" + name +
              "\" that is mandatory for processing this request is not supplied."};
}

ApiError invalid(const std::string& name) {
  return {400, "InvalidParameter", "The specified parameter \"" + name + "\" is not valid."};
}

bool isLowerHex(const std::string& s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// YYYY-MM-DDThh:mm:ssZ with every field in range (no 30 February); the
// seconds since the epoch, or nullopt.
std::optional<std::time_t> parseTimeStamp(const std::string& s) {
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != sizeof kShape - 1) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) { return std::stoi(s.substr(pos, len)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const std::tm want = tm;
  const std::time_t t = timegm(&tm);
  // timegm normalizes out-of-range fields; a changed field means it was out of range.
  if (tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
      tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec) {
    return std::nullopt;
  }
  return t;
}

// A name that stays one directory entry under its parent.
bool isPlainName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string randomHex(size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  while (out.size() < digits) {
    unsigned v = rd();
    for (int i = 0; i < 8 && out.size() < digits; ++i, v >>= 4) out += kHex[v & 0xF];
  }
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view rawQuery) {
  QueryPairs pairs;
  if (rawQuery.empty()) return pairs;
  size_t start = 0;
  while (true) {
    const size_t amp = rawQuery.find('&', start);
    const std::string_view piece =
        rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(PercentDecode(piece), "");
    } else {
      pairs.emplace_back(PercentDecode(piece.substr(0, eq)), PercentDecode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

ApiGate::ApiGate(std::string root, std::string accessKeyId, std::string accessKeySecret)
    : root_(std::move(root)),
      accessKeyId_(std::move(accessKeyId)),
      accessKeySecret_(std::move(accessKeySecret)) {}

std::string ApiGate::DayDir(const std::string& domain, const std::string& day) const {
  return root_ + "/" + domain + "/" + day;
}

std::optional<ApiError> ApiGate::Check(const QueryPairs& query, std::time_t now, bool useNonce) {
  // 1. The set of names.
  api::Params params;
  for (const char* name : kParamNames) {
    bool found = false;
    for (const auto& [n, v] : query) found = found || n == name;
    if (!found) return missing(name);
  }
  for (const auto& [name, value] : query) {
    bool known = false;
    for (const char* n : kParamNames) known = known || name == n;
    for (const char* n : kPageParamNames) known = known || name == n;
    if (!known) {
      return ApiError{400, "InvalidParameter", "The parameter \"" + name + "\" is not recognized."};
    }
    if (!params.emplace(name, value).second) {
      return ApiError{400, "InvalidParameter",
                      "The parameter \"" + name + "\" is given more than once."};
    }
  }

  // 2. Values.
  for (const auto& [name, value] : kFixedValues) {
    if (params.at(name) != value) return invalid(name);
  }
  const std::string nonce = params.at("SignatureNonce");
  if (!isLowerHex(nonce, 32)) return invalid("SignatureNonce");
  if (!PageParam(query, "PageNumber", 1, kMaxPageNumber)) return invalid("PageNumber");
  if (!PageParam(query, "PageSize", 1, kMaxPageSize)) return invalid("PageSize");
  const auto stamp = parseTimeStamp(params.at("TimeStamp"));
  if (!stamp) {
    return ApiError{400, "InvalidTimeStamp.Format",
                    "Specified time stamp or date value is not well formatted."};
  }
  if (*stamp > now + kMaxClockSkewSeconds || *stamp < now - kMaxClockSkewSeconds) {
    return ApiError{400, "InvalidTimeStamp.Expired",
                    "Specified time stamp or date value is expired."};
  }

  // 3. Who signed, and whether the signature holds.
  if (params.at("accessKeyId") != accessKeyId_) {
    return ApiError{404, "InvalidAccessKeyId.NotFound", "Specified access key is not found."};
  }
  const std::string signature = params.at("Signature");
  params.erase("Signature");
  if (api::sign("GET", accessKeySecret_, params) != signature) {
    return ApiError{400, "SignatureDoesNotMatch",
                    "Specified signature is not matched with our calculation."};
  }

  // 4. Replay.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (usedNonces_.count(nonce) != 0) {
      return ApiError{400, "SignatureNonceUsed", "Specified signature nonce was used already."};
    }
    if (useNonce) usedNonces_.insert(nonce);
  }

  // 5. What to list.
  const std::string& domain = params.at("DomainName");
  const std::string& day = params.at("LogDay");
  if (!isPlainName(domain)) return invalid("DomainName");
  if (!isPlainName(day)) return invalid("LogDay");
  if (!isDirectory(root_ + "/" + domain)) {
    return ApiError{400, "InvalidDomain.NotFound", "The specified domain does not exist."};
  }
  return std::nullopt;
}

std::optional<long> PageParam(const QueryPairs& query, const std::string& name, long absent, long most) {
  for (const auto& [n, v] : query) {
    if (n != name) continue;
    if (v.empty() || v.size() > 10 || v.front() == '0' || v.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const long value = std::stol(v);
    if (value > most) return std::nullopt;
    return value;
  }
  return absent;
}

std::string UtcTimeStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

api::Params ApiParams(const std::string& accessKeyId, const std::string& domain,
                      const std::string& day) {
  return {{"Format", "json"},
          {"SignatureVersion", "1.0"},
          {"SignatureMethod", "HMAC-SHA1"},
          {"partner_id", "1.0"},
          {"Version", "2014-11-11"},
          {"Action", "DescribeCdnDomainLogs"},
          {"accessKeyId", accessKeyId},
          {"SignatureNonce", randomHex(32)},
          {"TimeStamp", UtcTimeStamp(std::time(nullptr))},
          {"DomainName", domain},
          {"LogDay", day}};
}

std::string SignQuery(const std::string& accessKeySecret, api::Params params) {
  params["Signature"] = api::sign("GET", accessKeySecret, params);
  return api::urlEncode(params);
}

std::string SignedApiQuery(const std::string& accessKeyId, const std::string& accessKeySecret,
                           const std::string& domain, const std::string& day) {
  return SignQuery(accessKeySecret, ApiParams(accessKeyId, domain, day));
}

}  // namespace fakecloud
