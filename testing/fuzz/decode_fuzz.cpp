// libFuzzer target for the reply decoders: feeds arbitrary bytes to both and
// aborts when an invariant breaks:
//  - the syntax scanner rejects exactly the bodies the parser rejects, so a
//    malformed body always gets a precise message;
//  - a malformed body gives an error and leaves the record at zero values;
//  - every error carries a message; decoding the same body twice agrees.
//
// Built with clang when CMake has CDNLOG_FUZZ=ON; scripts/fuzz builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/response/DescribeCdnDomainLogsResponse.h"
#include "cloud/response/json_syntax.h"

namespace {

using namespace cdnlog::cloud::response;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Record, typename Decode>
void decodeBoth(std::string_view body, bool wellFormed, Decode decode) {
  Record first;
  const cdnlog::MaybeError err = decode(body, first);
  if (!wellFormed) check(err.has_value() && first == Record{});
  if (err) check(!err->message.empty());
  Record second;
  const cdnlog::MaybeError again = decode(body, second);
  check(first == second && err == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool wellFormed =
      body.find('\0') == std::string_view::npos && nlohmann::json::accept(body.begin(), body.end());
  check(wellFormed == !jsonSyntaxError(body).has_value());
  decodeBoth<DescribeCdnDomainLogsResponse>(body, wellFormed, DecodeDescribeCdnDomainLogsResponse);
  decodeBoth<ErrorResponse>(body, wellFormed, DecodeErrorResponse);
  return 0;
}
